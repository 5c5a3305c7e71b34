/*
 * Turns the raw text of sysfs and /proc files into values, trimming before parsing so that a
 * trailing line end does not spoil a number.
 */
#include "system_tree.hpp"

#include <cstdlib>

namespace bklink {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

long sysfs_number(const std::string& text) {
    const std::string value = trimmed(text);
    // strtol() would accept a sign; here it makes the text no number.
    if (value.empty() || value[0] == '-' || value[0] == '+') {
        return -1;
    }
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 0);
    return *end == '\0' ? number : -1;
}

}  // namespace bklink
