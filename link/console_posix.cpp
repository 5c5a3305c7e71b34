// Standard output on POSIX systems.
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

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

std::string os_error_text(int os_error) {
    return os_error != 0 ? std::strerror(os_error) : "";
}

}  // namespace bklink
