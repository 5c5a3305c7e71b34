/*
 * Feeds a pipe one line at a time: step writes the next line only once the pipe is empty, so
 * lines_read_ counts lines that the reader has taken. The text waits in pending_, filled from the
 * script at construction or by read_stdin, and once the source has ended and nothing is left, step
 * closes the pipe.
 */
#include "tools/bk0010sim/input_feeder.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace bk0010sim {

namespace {

// Writes all of `size` bytes to a blocking descriptor.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

InputFeeder::InputFeeder(int pipe_fd, std::optional<std::string> script)
    : fd_(pipe_fd), from_stdin_(!script) {
    if (script) {
        pending_ = std::move(*script);
    }
}

InputFeeder::~InputFeeder() {
    close();
}

void InputFeeder::read_stdin() {
    char buf[512];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        from_stdin_ = false;  // the end of the tool's input is the end of the command's
    }
}

void InputFeeder::step() {
    if (fd_ < 0) {
        return;
    }
    if (in_pipe_) {
        int left = 0;
        // FIONREAD gives the bytes still unread in the pipe; above 0, the last write has not been
        // taken in full.
        if (::ioctl(fd_, FIONREAD, &left) != 0 || left > 0) {
            return;
        }
        in_pipe_ = false;
        lines_read_ += line_in_pipe_ ? 1 : 0;
    }
    std::size_t end = pending_.find('\n');
    line_in_pipe_ = end != std::string::npos;
    // Text without a newline waits until the source has ended: a script "a\nb" goes out as "a\n",
    // then "b", which is not counted as a line.
    end = line_in_pipe_ ? end + 1 : (from_stdin_ ? 0 : pending_.size());
    if (end > 0) {
        if (!write_all(fd_, pending_.data(), end)) {
            close();  // the command has gone: this is no go-ahead
            return;
        }
        pending_.erase(0, end);
        in_pipe_ = true;
    } else if (!from_stdin_) {
        close();
        ended_ = true;
    }
}

void InputFeeder::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace bk0010sim
