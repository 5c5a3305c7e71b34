#include "fuzz_world.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace bklink::fuzz {

namespace fs = std::filesystem;

namespace {

// Where the fuzzer was started: libFuzzer's own files (the corpus, a crash
// input) stay there, so a broken invariant leaves the run's scratch
// directory before it aborts.
fs::path starting_dir() {
    std::error_code ec;
    return fs::current_path(ec);
}
// Set during static initialisation, before a run has entered its scratch directory.
const fs::path home = starting_dir();
const std::string* shown_console = nullptr;

}  // namespace

void fail(const std::string& what) {
    std::error_code ignored;
    fs::current_path(home, ignored);
    std::fprintf(stderr, "\ninvariant broken: %s\n", what.c_str());
    if (shown_console != nullptr) {
        std::fprintf(stderr, "console:\n");
        for (const char ch : shown_console->substr(0, 4000)) {
            const auto b = static_cast<unsigned char>(ch);
            // Bytes from 0x80 up pass as they are, so UTF-8 Cyrillic stays legible; a carriage
            // return comes out as \x0D.
            if (b == '\n' || (b >= 0x20 && b != 0x7F)) {
                std::fputc(b, stderr);
            } else {
                std::fprintf(stderr, "\\x%02X", b);
            }
        }
        std::fprintf(stderr, "\n");
    }
    std::abort();
}

void show_on_failure(const std::string* console) {
    shown_console = console;
}

bool ScratchFiles::reachable(const std::string& name) {
    const fs::path p(name);
    if (p.is_absolute()) {
        return false;
    }
    // Compares whole parts: "a..b" passes, while "a/../b" is refused although it stays inside.
    for (const fs::path& part : p) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// A name out of reach is a file that does not exist.  A folder is refused
// at the open for reading, as the system's files refuse it (the C library's
// would open it, and fail at the first read).
OpenFile ScratchFiles::open_read(const char* name) {
    std::error_code ec;
    if (!reachable(name)) {
        return OpenFile(SystemError{Cause::no_file, ENOENT});
    }
    if (fs::is_directory(name, ec)) {
        return OpenFile(SystemError{Cause::is_folder, EISDIR});
    }
    return real_.open_read(name);
}

OpenFile ScratchFiles::open_write(const char* name) {
    return reachable(name) ? real_.open_write(name) : OpenFile(SystemError{Cause::no_file, ENOENT});
}

std::string octal(std::uint16_t v) {
    char buf[8];
    // The longest value, 177777, takes six digits and the NUL.
    std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(v));
    return buf;
}

std::string decimal(std::int16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
    return buf;
}

bool ConsoleCursor::take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) {
        return false;
    }
    rest_.remove_prefix(literal.size());
    return true;
}

std::size_t ConsoleCursor::take_all(std::string_view literal) {
    std::size_t n = 0;
    // `literal` must not be empty: take("") succeeds without moving on.
    while (take(literal)) {
        ++n;
    }
    return n;
}

void ConsoleCursor::expect(std::string_view literal, std::string_view where, std::size_t index) {
    if (!take(literal)) {
        const std::string at = index == SIZE_MAX ? "" : " " + std::to_string(index);
        fail("console at " + std::string(where) + at + ": expected \"" + std::string(literal) +
             "\", found \"" + std::string(rest_.substr(0, 80)) + "\"");
    }
}

void ConsoleCursor::expect_reason(std::string_view where) {
    const std::size_t end = rest_.find('\n');
    if (end == 0 || end == std::string_view::npos) {
        fail("console at " + std::string(where) + ": expected a reason, found \"" +
             std::string(rest_.substr(0, 80)) + "\"");
    }
    rest_.remove_prefix(end);
}

bool is_subsequence(const Bytes& sub, const Bytes& full) {
    std::size_t i = 0;
    // The earliest match for each byte leaves the most of `full` for the rest, so one pass
    // decides.
    for (std::size_t j = 0; j < full.size() && i < sub.size(); ++j) {
        if (sub[i] == full[j]) {
            ++i;
        }
    }
    return i == sub.size();
}

}  // namespace bklink::fuzz
