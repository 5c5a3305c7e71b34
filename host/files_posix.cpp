// Files on POSIX systems, through their descriptors.
//
// Each is opened non-blocking, so that no open waits (a FIFO would wait in
// open() for its other end), and every wait for data or for room is a
// poll() that a signal ends (wait_ready): the read then gives -1 and the
// write fails, and the program, seeing the note, ends the run as promptly
// as one that waits on the line.  Writes go
// to the system byte by byte, as the bytes come: a killed program has lost
// none of them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "interrupt.hpp"
#include "interrupt_posix.hpp"
#include "platform.hpp"
#include "program.hpp"

namespace bklink {

namespace {

// How often an open looks again for the reader of a FIFO: nothing reports
// its coming.
constexpr int READER_LOOK_MS = 20;

constexpr std::size_t READ_CHUNK_BYTES = 4096;

// Why a call on `name` failed with `code`: the cause of the code, but for
// ENOENT, which POSIX gives for a missing file and a missing folder alike,
// the one that is missing.
SystemError file_error(int code, const char* name) {
    SystemError why{os_error_cause(code), code};
    const char* slash = std::strrchr(name, '/');
    if (code == ENOENT && slash != nullptr && slash != name) {
        struct stat st {};
        const std::string folder(name, slash);
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why.cause = Cause::no_folder;
        }
    }
    return why;
}

class PosixFile : public File {
  public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override { close_fd(); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    int get() override {
        if (next_ == end_ && !refill()) {
            return -1;
        }
        return buffer_[next_++];
    }

    bool failed() const override { return failed_; }
    SystemError error() const override { return error_; }

    // The write comes first: a file on a disk always takes the byte, and
    // only a full FIFO or device is waited for.
    bool put(std::uint8_t byte) override {
        for (;;) {
            const ssize_t n = ::write(fd_, &byte, 1);
            if (n == 1) {
                return true;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_ready(fd_, POLLOUT)) {
                    return false;  // a signal: the program sees the note
                }
                continue;
            }
            return fail(n < 0 ? errno : EIO);  // a byte that did not go, with no word why
        }
    }

    bool truncate() override {
        if (!regular()) {
            return true;
        }
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
            return fail(errno);
        }
        return true;
    }

    bool sync() override {
        // fsync() of a device or a FIFO fails with EINVAL: there is no disk
        // behind it.  A block device has one.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            return fail(errno);
        }
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
            return true;
        }
        for (;;) {
            if (::fsync(fd_) == 0) {
                return true;
            }
            if (errno != EINTR) {
                return fail(errno);
            }
        }
    }

    bool close() override { return close_fd(); }

  private:
    // Not virtual: the destructor closes through it.
    bool close_fd() {
        if (fd_ < 0) {
            return true;
        }
        // After EINTR the descriptor is gone all the same (Linux), and
        // nothing written is lost with it: every byte went out with its put.
        const bool ok = ::close(fd_) == 0 || errno == EINTR;
        if (!ok) {
            error_ = SystemError{os_error_cause(errno), errno};
        }
        fd_ = -1;
        return ok;
    }

    bool fail(int code) {
        failed_ = true;
        error_ = SystemError{os_error_cause(code), code};
        return false;
    }

    bool regular() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }

    // The next chunk.  The end of the file stays the end: a FIFO that a
    // second writer opens later gives no more.
    bool refill() {
        if (at_end_ || failed_) {
            return false;
        }
        for (;;) {
            // First the wait: a FIFO whose writer has not come yet reads as
            // its end.  A signal ends it as the end of what can be read.
            if (!wait_ready(fd_, POLLIN)) {
                return false;
            }
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n > 0) {
                next_ = 0;
                end_ = static_cast<std::size_t>(n);
                return true;
            }
            if (n == 0) {
                at_end_ = true;
                return false;
            }
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(errno);
            }
        }
    }

    int fd_;
    std::uint8_t buffer_[READ_CHUNK_BYTES] = {};
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
    SystemError error_;
};

// open() that does not wait, restarted after EINTR.  -1 with errno on
// failure.
int open_fd(const char* name, int flags) {
    for (;;) {
        const int fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// Each file is made on the heap and deleted when given back.
class PosixFiles : public Files {
  public:
    // A folder opens for reading, and fails at the first read: it is
    // refused here, before anything has been done with it.
    OpenFile open_read(const char* name) override {
        const int fd = open_fd(name, O_RDONLY);
        if (fd < 0) {
            return OpenFile(file_error(errno, name));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            const int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(fd);  // read only: nothing is lost whatever it says
            return OpenFile(file_error(code, name));
        }
        return OpenFile(*this, std::make_unique<PosixFile>(fd).release());
    }

    // Without O_TRUNC: an existing file is emptied by truncate(), once
    // there is something to put in its place.
    OpenFile open_write(const char* name) override {
        for (;;) {
            const int fd = open_fd(name, O_WRONLY | O_CREAT);
            if (fd >= 0) {
                return OpenFile(*this, std::make_unique<PosixFile>(fd).release());
            }
            // ENXIO for a FIFO: nobody reads it yet.  A blocking open would
            // wait for its reader; so does this, a signal ending the wait
            // as a failed open.  (For a device node ENXIO means that its
            // hardware is absent.)
            const int code = errno;
            struct stat st {};
            if (code != ENXIO || ::stat(name, &st) != 0 || !S_ISFIFO(st.st_mode) ||
                pending_interrupt() != 0) {
                return OpenFile(file_error(code, name));
            }
            nap_ms(READER_LOOK_MS);
        }
    }

    PathSyntax path_syntax() const override { return PathSyntax::posix; }

  protected:
    void release(File& file) override { delete &file; }  // made above
};

}  // namespace

std::unique_ptr<Files> make_system_files() {
    return std::make_unique<PosixFiles>();
}

SystemError last_file_error(const char* name) {
    return file_error(errno, name);
}

}  // namespace bklink
