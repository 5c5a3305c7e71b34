// The system's file tree through its own calls, under a root directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "system_tree.hpp"
#include "tty.hpp"

namespace bklink {

namespace {

// The paths handed in stay those of the system; each call puts the root in front just before the
// system call, and real_path() takes it off again.
class PosixSystemTree : public SystemTree {
  public:
    explicit PosixSystemTree(std::string root) : root_(std::move(root)) {}

    std::string read_text(const std::string& path) override {
        std::ifstream file(under_root(path));
        // Reads to the end of the stream instead of asking for a size, which /proc files give as
        // 0. A file that did not open ends at once, giving "".
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::vector<std::string> list_dir(const std::string& path) override {
        std::vector<std::string> names;
        DIR* dir = ::opendir(under_root(path).c_str());
        if (dir == nullptr) {
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
        return names;
    }

    std::string real_path(const std::string& path) override {
        char resolved[PATH_MAX];
        if (::realpath(under_root(path).c_str(), resolved) == nullptr) {
            return "";
        }
        std::string found = resolved;
        if (root_.empty()) {
            return found;
        }
        // A link that leads out of the made-up tree leads nowhere in it.
        if (found.compare(0, root_.size(), root_) != 0) {
            return "";
        }
        return found.substr(root_.size());
    }

    std::string char_device(const std::string& path) override {
        struct stat st {};
        // stat() follows links, so a link to a terminal gives the terminal's own number:
        // /dev/ttyS0 on Linux is "4:64".
        if (::stat(under_root(path).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            return "";
        }
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    int may_read_write(const std::string& path) override {
        return ::access(under_root(path).c_str(), R_OK | W_OK) == 0 ? 0 : errno;
    }

    int create_new(const std::string& path, const std::string& text) override {
        int fd = -1;
        if (const int error = tty::restarting([&] {
                // The assignment is also the lambda's result, so restarting() sees the -1 while fd
                // keeps the descriptor.
                return fd = ::open(under_root(path).c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            });
            error != 0) {
            // Leaves before the unlink() below: after EEXIST the file is somebody else's and must
            // stay.
            return error;
        }
        ssize_t n = -1;
        int error = tty::restarting([&] {
            n = ::write(fd, text.data(), text.size());
            return n < 0 ? -1 : 0;
        });
        // A short write sets no errno, so it is reported as EIO, not continued.
        if (error == 0 && static_cast<std::size_t>(n) != text.size()) {
            error = EIO;
        }
        // Closes whatever happened before, but an earlier error is the one kept. EINTR is no
        // failure here, since the text has already been written.
        if (::close(fd) != 0 && error == 0 && errno != EINTR) {
            error = errno;
        }
        // Takes the incomplete file away again, as it would make the next attempt fail with
        // EEXIST.
        if (error != 0) {
            ::unlink(under_root(path).c_str());
        }
        return error;
    }

    int remove(const std::string& path) override {
        return ::unlink(under_root(path).c_str()) == 0 ? 0 : errno;
    }

    long own_pid() override { return static_cast<long>(::getpid()); }

  private:
    // Plain joining, so `path` has to begin with "/": root "/tmp/t" and "/proc/1" give
    // "/tmp/t/proc/1".
    std::string under_root(const std::string& path) const { return root_ + path; }

    std::string root_;
};

}  // namespace

std::unique_ptr<SystemTree> make_system_tree(std::string root) {
    // realpath() of the root itself, so that what it resolves to can be
    // taken off the paths it returns.
    if (!root.empty()) {
        char resolved[PATH_MAX];
        if (::realpath(root.c_str(), resolved) != nullptr) {
            // real_path() compares resolved paths with this prefix, so a root given as a link or
            // with a trailing slash would not match. A root that cannot be resolved stays as
            // given.
            root = resolved;
        }
    }
    return std::make_unique<PosixSystemTree>(std::move(root));
}

}  // namespace bklink
