// Binary file streams, as the programs use them: one byte at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bklink {

// An open file.  Bytes are read and written unchanged: no line-end
// translation and no end-of-file character.  A read or write that has to
// wait (a FIFO, a terminal, a pipe nobody empties) ends at a signal by
// throwing Interrupted.
class File {
  public:
    virtual ~File() = default;
    // The next byte, 0 to 255; -1 at the end of the file or on a read error.
    virtual int get() = 0;
    // Whether a read or write has failed (as against reaching the end).
    virtual bool failed() const = 0;
    // Writes one byte, and hands it to the system at once: a program that is
    // killed loses none of the bytes it has put.  False when the write failed.
    virtual bool put(std::uint8_t byte) = 0;
    // Empties the file, if it is one that has contents of its own (a
    // regular file); writing then starts at its beginning.  False on failure.
    virtual bool truncate() = 0;
    // Puts what has been written on the disk.  A file that is not kept on
    // a disk (a device, a FIFO) has nothing to put there: true.  False on
    // failure.
    virtual bool sync() = 0;
    // Closes the file; false on failure.  Later calls do nothing.
    virtual bool close() = 0;
};

class Files {
  public:
    virtual ~Files() = default;
    // Opens `name` exactly as given for reading; nullptr when it cannot be
    // opened.
    virtual std::unique_ptr<File> open_read(const std::string& name) = 0;
    // Opens `name` for writing, creating it if it does not exist; nullptr on
    // failure.  An existing file keeps its contents until truncate().
    virtual std::unique_ptr<File> open_write(const std::string& name) = 0;
};

}  // namespace bklink
