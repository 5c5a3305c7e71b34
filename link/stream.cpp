/*
 * Compares strings with ASCII-only case folding and uses that to sort file extensions into the
 * transfer classes.
 */
#include "stream.hpp"

namespace bklink {

namespace {

// Independent of the locale, unlike toupper(); bytes outside a to z pass unchanged.
char fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

FileClass classify(std::string_view ext) {
    if (equal_ignoring_ascii_case(ext, ".pbk")) {
        return FileClass::program_image;
    }
    if (equal_ignoring_ascii_case(ext, ".tbk")) {
        return FileClass::text;
    }
    // An empty extension ends here too.
    return FileClass::raw;
}

}  // namespace bklink
