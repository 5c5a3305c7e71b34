// Files through the C library's streams, for a system that has nothing
// better (Windows), and for the tests and fuzz targets that want files
// without the platform's waits.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "files.hpp"

namespace bklink {

// The C library's streams.  `commit` puts a stream's written data on the
// disk after fflush(); none: fflush() alone.
class StdioFiles : public Files {
  public:
    using Commit = bool (*)(std::FILE*);
    explicit StdioFiles(Commit commit = nullptr) : commit_(commit) {}

    std::unique_ptr<File> open_read(const std::string& name) override;
    std::unique_ptr<File> open_write(const std::string& name) override;

  private:
    Commit commit_;
};

}  // namespace bklink
