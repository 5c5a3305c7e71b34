// Standard output on POSIX systems.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>

#include "interrupt_posix.hpp"
#include "platform.hpp"

namespace bklink {

// A standard output that nobody reads (a full pipe) holds the program up
// until a signal comes; from then on only what it takes at once is written,
// and the rest is dropped, so that the run can end.
void StdoutSink::write(const char* data, std::size_t size) {
    while (size > 0) {
        if (!wait_ready(STDOUT_FILENO, POLLOUT)) {
            return;
        }
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;  // wait_ready() tells a signal from a spurious wake
            }
            return;  // nowhere left to say anything
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

namespace {

// The character set of the locale that the environment asks for: the C
// library's name for it where that locale is installed, else the one in the
// locale's own name ("ru_RU.CP866" gives "CP866"), from the first of LC_ALL,
// LC_CTYPE and LANG that is set.  Only the character type is taken from the
// environment; numbers keep the C locale's format.
std::string locale_charset() {
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = ::nl_langinfo(CODESET);
        return codeset != nullptr ? codeset : "";
    }
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(var);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::string name = value;
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) {
            return "";
        }
        return name.substr(dot + 1, name.find('@', dot) - dot - 1);
    }
    return "";
}

}  // namespace

Encoding stdout_encoding() {
    if (::isatty(STDOUT_FILENO) == 0) {
        return Encoding::cp866;
    }
    return encoding_for(true, locale_charset());
}

Buffering stdout_buffering() {
    return ::isatty(STDOUT_FILENO) != 0 ? Buffering::immediate : Buffering::blocks_512;
}

LineEnd stdout_line_end() {
    return LineEnd::lf;
}

void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, as those below it are open.
        // Should even /dev/null be missing, the number stays free; there
        // is nothing better to put there.
        const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace bklink
