// A scratch directory to work in, and whole files in and out of it.  The
// programs take names of at most 12 characters, so a run's files live in
// its working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bklink::testing {

// A fresh directory under the system's temporary directory, which the
// process works in while this lives: made and entered at construction, left
// (for the directory the process was in) and removed with everything in it
// at destruction.  Throws std::filesystem::filesystem_error when it cannot
// be made.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    // The directory the process was in before.
    const std::filesystem::path& outside() const { return outside_; }

  private:
    std::filesystem::path outside_;
    std::filesystem::path dir_;
};

// The whole of the file `name`; empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& name);
// Writes `bytes` as the file `name`, making the directories on its way;
// false when that cannot be done (a name that is a directory, say).
bool write_file(const std::string& name, const std::vector<std::uint8_t>& bytes);

}  // namespace bklink::testing
