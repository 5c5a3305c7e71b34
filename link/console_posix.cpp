// Standard output on POSIX systems.
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "link/console.hpp"

namespace bklink {

void StdoutSink::write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to say anything
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

Encoding stdout_encoding() {
    if (::isatty(STDOUT_FILENO) == 0) {
        return Encoding::cp866;
    }
    // Only the character type is taken from the environment; numbers keep
    // the C locale's format.  A locale that cannot be had leaves the C one,
    // which is not UTF-8.
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return Encoding::cp866;
    }
    const char* codeset = ::nl_langinfo(CODESET);
    const bool utf8 = codeset != nullptr &&
                      (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    return utf8 ? Encoding::utf8 : Encoding::cp866;
}

Buffering stdout_buffering() {
    return ::isatty(STDOUT_FILENO) != 0 ? Buffering::immediate : Buffering::blocks_512;
}

LineEnd stdout_line_end() {
    return LineEnd::lf;
}

std::string os_error_text(int os_error) {
    return os_error != 0 ? std::strerror(os_error) : "";
}

}  // namespace bklink
