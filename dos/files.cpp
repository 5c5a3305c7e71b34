/*
 * Moves bytes between the programs and DOS handles through one buffer per file, and lends such
 * files out of a small fixed array. The position pos_ serves reading and writing alike, so an open
 * file goes one way only until it is reopened. The runtime calls give failures as negated DOS
 * codes; fail() keeps them positive for why() to turn into a cause.
 */
#include "dos/files.hpp"

#include "dos/runtime.hpp"
#include "link/program.hpp"

namespace bklink::dos {

HandleFile::~HandleFile() {
    close();
}

bool HandleFile::open_read(const char* name) {
    // A failure of this close is forgotten, since open_with() clears the error; call close() first
    // to learn of it.
    close();
    return open_with(dos::open_read(name), false);
}

bool HandleFile::create(const char* name) {
    close();
    return open_with(dos::create(name), true);
}

bool HandleFile::open_write(const char* name) {
    close();
    constexpr int FILE_NOT_FOUND = 2;
    const int handle = dos::open_write(name);
    // Only code 2 leads to create(), which would empty an existing file; a -5, say, passes on and
    // ends as dos_error() 5.
    return open_with(handle == -FILE_NOT_FOUND ? dos::create(name) : handle, true);
}

bool HandleFile::open_with(int handle, bool writing) {
    failed_ = false;
    dos_error_ = 0;
    pos_ = 0;
    end_ = 0;
    if (handle < 0) {
        dos_error_ = -handle;
        return false;
    }
    handle_ = handle;
    writing_ = writing;
    return true;
}

bool HandleFile::fail(int error) {
    failed_ = true;
    dos_error_ = error;
    return false;
}

int HandleFile::get() {
    if (handle_ < 0 || writing_) {
        return -1;
    }
    if (pos_ == end_) {
        const int n = dos::read(handle_, buffer_, BUFFER);
        if (n < 0) {
            fail(-n);
            return -1;
        }
        // At the end of the file both positions become 0, so a further get() asks DOS again.
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (end_ == 0) {
            return -1;
        }
    }
    return buffer_[pos_++];
}

bool HandleFile::put(std::uint8_t byte) {
    if (handle_ < 0 || !writing_) {
        return false;
    }
    if (pos_ == BUFFER && !flush()) {
        return false;
    }
    buffer_[pos_++] = byte;
    return true;
}

bool HandleFile::flush() {
    if (handle_ < 0 || !writing_ || pos_ == 0) {
        return true;
    }
    const std::size_t size = pos_;
    // Reset before the write, so bytes that fail to go out are dropped and a later close() does
    // not write them again.
    pos_ = 0;
    const int n = dos::write(handle_, buffer_, size);
    if (n < 0) {
        return fail(-n);
    }
    // DOS reports a full disk as a short count, with no error code: give
    // it the one DOS 4 has for it.
    constexpr int DISK_FULL = 0x27;
    return static_cast<std::size_t>(n) == size || fail(DISK_FULL);
}

bool HandleFile::truncate() {
    if (handle_ < 0 || !writing_) {
        return false;
    }
    pos_ = 0;  // what was buffered belonged to the old contents
    const long at = seek(handle_, 0, 0);
    if (at < 0) {
        return fail(static_cast<int>(-at));
    }
    // DOS takes a write of no bytes as setting the file's length to the current position, hence
    // the seek to 0 first.
    const int n = dos::write(handle_, buffer_, 0);
    return n >= 0 || fail(-n);
}

bool HandleFile::commit() {
    if (handle_ < 0 || !flush()) {
        return false;
    }
    const int committed = dos::commit(handle_);
    return committed == 0 || fail(-committed);
}

bool HandleFile::close() {
    if (handle_ < 0) {
        return true;
    }
    const bool flushed = flush();
    const int closed = dos::close(handle_);
    // Cleared even when DOS refuses the close, so the destructor does not close the handle again.
    handle_ = -1;
    if (closed < 0) {
        return fail(-closed);
    }
    return flushed;
}

DosFiles::DosFile* DosFiles::free_file() {
    for (DosFile& f : files_) {
        if (!f.in_use) {
            return &f;
        }
    }
    return nullptr;
}

SystemError DosFiles::why(int dos_error) {
    return {os_error_cause(dos_error), dos_error};
}

OpenFile DosFiles::open_with(const char* name, bool (HandleFile::*open)(const char*)) {
    DosFile* f = free_file();
    if (f == nullptr) {
        constexpr int TOO_MANY_OPEN_FILES = 4;  // as DOS says when it has no handle left
        return OpenFile(why(TOO_MANY_OPEN_FILES));
    }
    if (!(f->handle.*open)(name)) {
        return OpenFile(why(f->handle.dos_error()));
    }
    // Marked only after the open succeeds, so a failed one leaves the slot free.
    f->in_use = true;
    return {*this, f};
}

OpenFile DosFiles::open_read(const char* name) {
    return open_with(name, &HandleFile::open_read);
}

OpenFile DosFiles::open_write(const char* name) {
    return open_with(name, &HandleFile::open_write);
}

void DosFiles::release(File& file) {
    auto& f = static_cast<DosFile&>(file);
    // Does nothing if the file was already closed; otherwise a failure here goes unreported.
    f.handle.close();
    f.in_use = false;
}

}  // namespace bklink::dos
