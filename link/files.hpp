// Binary file streams, as the programs use them: one byte at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bklink {

// An open file.  Bytes are read and written unchanged: no line-end
// translation and no end-of-file character.
class File {
public:
    virtual ~File() = default;
    // The next byte, 0 to 255; -1 at the end of the file or on a read error.
    virtual int get() = 0;
    // Whether a read or write has failed (as against reaching the end).
    virtual bool failed() const = 0;
    // Writes one byte; false when the write failed.
    virtual bool put(std::uint8_t byte) = 0;
    // Writes out what is buffered; false on failure.
    virtual bool flush() = 0;
    // Closes the file; false on failure.  Later calls do nothing.
    virtual bool close() = 0;
};

class Files {
public:
    virtual ~Files() = default;
    // Opens `name` exactly as given; nullptr when it cannot be opened.
    virtual std::unique_ptr<File> open_read(const std::string& name) = 0;
    // Creates `name`, or empties it if it exists; nullptr on failure.
    virtual std::unique_ptr<File> open_write(const std::string& name) = 0;
};

// The C library's streams.
class StdioFiles : public Files {
public:
    std::unique_ptr<File> open_read(const std::string& name) override;
    std::unique_ptr<File> open_write(const std::string& name) override;
};

}  // namespace bklink
