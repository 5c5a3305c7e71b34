// Binary files through DOS handles, one byte at a time, as the programs
// use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/files.hpp"

namespace bklink::dos {

// One file, read or written through a 512-byte buffer, so that DOS is
// called once a block rather than once a byte.  Bytes pass unchanged: DOS
// handles know no line ends and no end-of-file character.  A closed file
// (also one that never opened) reads as its end and takes no bytes.
class HandleFile {
  public:
    HandleFile() = default;
    // Closes the file, writing out what is buffered.
    ~HandleFile();
    HandleFile(const HandleFile&) = delete;
    HandleFile& operator=(const HandleFile&) = delete;

    // Opens `name` for reading; false when DOS refuses (dos_error() says
    // why), and the file stays closed.  An open file is closed first.
    bool open_read(const char* name);
    // Creates `name`, or empties it if it exists, for writing; as
    // open_read() on failure.
    bool create(const char* name);
    // Opens `name` for writing, its contents kept until truncate(), or
    // creates it when it does not exist; as open_read() on failure.
    bool open_write(const char* name);

    // The next byte, 0 to 255; -1 at the end of the file or on a read
    // error.
    int get();
    // Whether a read or a write has failed (as against reaching the end).
    bool failed() const { return failed_; }
    // Writes one byte; false when the write failed.  A full buffer goes out
    // to DOS first; a short write there (a full disk) is a failure.
    bool put(std::uint8_t byte);
    // Writes out what is buffered; false on failure.
    bool flush();
    // Empties a file open for writing; writing starts again at its
    // beginning.  False on failure.
    bool truncate();
    // Writes out what is buffered and has DOS put the file on the disk;
    // false on failure.
    bool commit();
    // Writes out what is buffered and closes the file; false when either
    // failed.  Later calls do nothing and return true.
    bool close();
    // The DOS error code of the last failure, 0 if none.
    int dos_error() const { return dos_error_; }

  private:
    static constexpr std::size_t BUFFER = 512;

    bool open_with(int handle, bool writing);
    bool fail(int error);

    int handle_ = -1;
    bool writing_ = false;
    bool failed_ = false;
    int dos_error_ = 0;
    std::size_t pos_ = 0;  // next byte to read, or bytes waiting to be written
    std::size_t end_ = 0;  // bytes read into the buffer
    std::uint8_t buffer_[BUFFER];
};

// The files of a DOS program, as the programs' sequences use them: at most
// two open at a time (sendel reads its file twice, the first closed before
// the second opens), with no heap.  A byte put is handed to DOS at once,
// as the other platforms do: the BK-0010 waits for RTS before each byte,
// so a slow disk costs time, never a byte.
class DosFiles : public Files {
  public:
    OpenFile open_read(const char* name) override;
    OpenFile open_write(const char* name) override;
    PathSyntax path_syntax() const override { return PathSyntax::dos; }

  protected:
    void release(File& file) override;

  private:
    class DosFile : public File {
      public:
        int get() override { return handle.get(); }
        bool failed() const override { return handle.failed(); }
        SystemError error() const override { return why(handle.dos_error()); }
        bool put(std::uint8_t byte) override { return handle.put(byte) && handle.flush(); }
        bool truncate() override { return handle.truncate(); }
        bool sync() override { return handle.commit(); }
        bool close() override { return handle.close(); }

        HandleFile handle;
        bool in_use = false;
    };
    static constexpr int OPEN_MAX = 2;

    // A DOS error code as the programs tell it.
    static SystemError why(int dos_error);

    // A file not in use, or nullptr.
    DosFile* free_file();
    // A file not in use, opened by `open`; empty when none is free or the
    // open failed.
    OpenFile open_with(const char* name, bool (HandleFile::*open)(const char*));

    DosFile files_[OPEN_MAX];
};

}  // namespace bklink::dos
