/*
 * Moves the process into a new temporary directory for an object's lifetime, and reads and writes
 * whole files by name. Relative names resolve against the working directory, so they land in the
 * scratch directory while one is in force.
 */
#include "scratch_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace bklink::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() : outside_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "bklink-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after it succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw fs::filesystem_error("cannot make a scratch directory", tmpl,
                                   std::error_code(errno, std::generic_category()));
    }
    dir_ = tmpl;
    fs::current_path(dir_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;  // nothing to be done about it on the way out
    // Step out first, so the process isn't standing in the directory being removed.
    fs::current_path(outside_, ignored);
    fs::remove_all(dir_, ignored);
}

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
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
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that it runs even after a short write; it also flushes, so a late
    // write error still gives false.
    return std::fclose(f) == 0 && written;
}

}  // namespace bklink::testing
