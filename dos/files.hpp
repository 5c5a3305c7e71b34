// Binary files through DOS handles, one byte at a time, as the programs
// use them.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace bklink::dos
