// Files through the C library's streams, for a system that has nothing
// better (Windows), and for the tests and fuzz targets that want files
// without the platform's waits; and standard input through the C library,
// for both hosted platforms.
#pragma once

#include <cstdio>

#include "files.hpp"

namespace bklink {

// The C library's streams, named in the system's `syntax`.  `commit` puts
// a stream's written data on the disk after fflush(); none: fflush() alone.
// Each file is made on the heap and deleted when given back.
class StdioFiles : public Files {
  public:
    using Commit = bool (*)(std::FILE*);
    explicit StdioFiles(Commit commit = nullptr, PathSyntax syntax = PathSyntax::posix)
        : commit_(commit), syntax_(syntax) {}

    OpenFile open_read(const char* name) override;
    OpenFile open_write(const char* name) override;
    PathSyntax path_syntax() const override { return syntax_; }

  protected:
    void release(File& file) override;

  private:
    Commit commit_;
    PathSyntax syntax_;
};

// The C library's stdin, in its own mode: on Windows a text stream, whose
// CR LF comes as "\n" and whose Ctrl-Z at a line's start is the end.  A
// read that a signal cuts short (Ctrl-C cancels a blocked one on Windows)
// is the end.
class StdinInput : public Input {
  public:
    int get() override;

  private:
    bool ended_ = false;
};

}  // namespace bklink
