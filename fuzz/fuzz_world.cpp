#include "fuzz_world.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace bklink::fuzz {

namespace fs = std::filesystem;

namespace {

fs::path scratch;
fs::path home;  // where the fuzzer was started
const std::string* shown_console = nullptr;

void leave_scratch_dir() {
    if (!home.empty()) {
        std::error_code ignored;
        fs::current_path(home, ignored);
    }
}

void remove_scratch_dir() {
    leave_scratch_dir();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

}  // namespace

void fail(const std::string& what) {
    leave_scratch_dir();
    std::fprintf(stderr, "\ninvariant broken: %s\n", what.c_str());
    if (shown_console != nullptr) {
        std::fprintf(stderr, "console:\n");
        for (const char ch : shown_console->substr(0, 4000)) {
            const auto b = static_cast<unsigned char>(ch);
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
    for (const fs::path& part : p) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

std::unique_ptr<File> ScratchFiles::open_read(const std::string& name) {
    return reachable(name) ? real_.open_read(name) : nullptr;
}

std::unique_ptr<File> ScratchFiles::open_write(const std::string& name) {
    return reachable(name) ? real_.open_write(name) : nullptr;
}

InScratchDir::InScratchDir() {
    if (scratch.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "bklink-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            fail("cannot make a scratch directory");
        }
        scratch = tmpl;
        home = fs::current_path();
        std::atexit(remove_scratch_dir);
    }
    for (const fs::directory_entry& e : fs::directory_iterator(scratch)) {
        fs::remove_all(e.path());
    }
    fs::current_path(scratch);
}

InScratchDir::~InScratchDir() {
    leave_scratch_dir();
}

Bytes read_whole_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_whole_file(const std::string& name, const Bytes& bytes) {
    if (!ScratchFiles::reachable(name)) {
        return false;
    }
    std::error_code ec;
    const fs::path parent = fs::path(name).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) {
            return false;
        }
    }
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

std::string octal(std::uint16_t v) {
    char buf[8];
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

bool is_subsequence(const Bytes& sub, const Bytes& full) {
    std::size_t i = 0;
    for (std::size_t j = 0; j < full.size() && i < sub.size(); ++j) {
        if (sub[i] == full[j]) {
            ++i;
        }
    }
    return i == sub.size();
}

}  // namespace bklink::fuzz
