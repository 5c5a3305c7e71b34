// Binary file streams and standard input, as the programs use them: one
// byte at a time.
#pragma once

#include <cstdint>

namespace bklink {

// Why the system refused a file or a port: the causes that the programs
// name in their own words, and `other` for the rest, which the system's own
// text says.
enum class Cause : std::uint8_t {
    none,            // nothing failed
    other,           // the system's own text for its code says it
    no_file,         // the file does not exist
    no_folder,       // a folder on the way to it does not
    no_drive,        // nor its drive (DOS, Windows)
    not_folder,      // a part of the path that should be a folder is a file
    is_folder,       // the name is a folder's
    empty_name,      // the name is empty
    bad_name,        // the system takes no such name (Windows: * ? < > |)
    name_too_long,   // the path is longer than the system takes
    too_many_links,  // symbolic links that lead round in a circle, or too many
    permission,      // the user may not
    read_only,       // a file system mounted read-only, a write-protected disk
    no_space,        // the disk is full
    too_many_open,   // no file can be opened more
    busy,            // another program holds it
    not_ready,       // a drive without its disk
    io_error,        // the device failed
    no_device,       // the device is not there (unplugged)
};

// A cause and the system's own code for it (an errno value on POSIX, a
// GetLastError() value on Windows, a DOS error code on DOS), whose text
// os_error_text() gives.
struct SystemError {
    Cause cause = Cause::none;
    int code = 0;
};

// An open file.  Bytes are read and written unchanged: no line-end
// translation and no end-of-file character.  A read or write that has to
// wait (a FIFO, a terminal, a pipe nobody empties) ends at an interruption:
// it then reads as the end or fails, and the caller, seeing the
// interruption noted, takes it for that rather than for the file's end or
// fault.
class File {
  public:
    virtual ~File() = default;
    // The next byte, 0 to 255; -1 at the end of the file or on a read error.
    virtual int get() = 0;
    // Whether a read or write has failed (as against reaching the end).
    virtual bool failed() const = 0;
    // Why the last read, write, truncate or sync that failed failed; none
    // before any has.
    virtual SystemError error() const = 0;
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

class Files;

// How a system's paths name the folders on the way to a file.
enum class PathSyntax {
    posix,  // each folder ends in '/'
    dos,    // DOS's, which Windows keeps: '/' or a backslash, and a drive "X:" first
};

// An open file of a Files, given back to it (closed, if it still is open)
// when the handle goes or takes another file.  Empty when an open failed,
// with the reason why.
class OpenFile {
  public:
    OpenFile() = default;
    explicit OpenFile(SystemError why) : why_(why) {}
    OpenFile(Files& owner, File* file) : owner_(&owner), file_(file) {}
    ~OpenFile() { reset(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&& other) noexcept
        : owner_(other.owner_), file_(other.file_), why_(other.why_) {
        other.file_ = nullptr;
    }
    OpenFile& operator=(OpenFile&& other) noexcept;

    explicit operator bool() const { return file_ != nullptr; }
    // Why the open failed: none for a file that is open, or that no open
    // failed to give.
    SystemError why() const { return why_; }
    File* operator->() const { return file_; }
    File& operator*() const { return *file_; }
    // Gives the file back now.
    void reset();

  private:
    Files* owner_ = nullptr;
    File* file_ = nullptr;
    SystemError why_;
};

// The files of the system.  A name is a C string, opened exactly as given.
class Files {
  public:
    virtual ~Files() = default;
    // Opens `name` for reading; empty, with the reason, when it cannot be
    // opened.  A folder is refused here (Cause::is_folder), before anything
    // reads it.
    virtual OpenFile open_read(const char* name) = 0;
    // Opens `name` for writing, creating it if it does not exist; empty,
    // with the reason, on failure.  An existing file keeps its contents until
    // truncate().
    virtual OpenFile open_write(const char* name) = 0;
    // How this system's names name folders.
    virtual PathSyntax path_syntax() const = 0;

  protected:
    friend class OpenFile;
    // Takes back a file that open_read() or open_write() gave out, closing
    // it if it is still open.
    virtual void release(File& file) = 0;
};

inline void OpenFile::reset() {
    if (file_ != nullptr) {
        owner_->release(*file_);
        file_ = nullptr;
    }
}

inline OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = other.owner_;
        file_ = other.file_;
        why_ = other.why_;
        other.file_ = nullptr;
    }
    return *this;
}

// Standard input, as recvel reads it: line-oriented where it is a terminal,
// so that nothing comes until the user presses Enter.  A read that waits
// ends at an interruption as at the end of input.
class Input {
  public:
    virtual ~Input() = default;
    // The next byte, 0 to 255, or -1 at the end of input; once at the end,
    // every later call is too.
    virtual int get() = 0;
};

}  // namespace bklink
