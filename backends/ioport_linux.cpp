// The ioport backend's system access on x86 Linux: ioperm() and inb/outb,
// nanosleep(), and the sysfs and proc reads of its checks.  The only file
// that includes <sys/io.h>.
#include <dirent.h>
#include <sys/io.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>

#include "ioport.hpp"

namespace bklink::ioport {

namespace {

// Turns each request of the ioport checks and register accesses into one system call or a short
// file or directory read. Failures come back as an error code, an empty string or an empty list
// rather than an exception, so IoportUart's constructor decides what a failure means.
class LinuxIoSystem : public IoSystem {
  public:
    int allow_ports(unsigned first, unsigned count) override {
        return ::ioperm(first, count, 1) == 0 ? 0 : errno;
    }

    void release_ports(unsigned first, unsigned count) override { ::ioperm(first, count, 0); }

    std::uint8_t in(unsigned port) override { return ::inb(static_cast<unsigned short>(port)); }

    // outb() takes the value first and the port second, the reverse of this method's order.
    void out(unsigned port, std::uint8_t value) override {
        ::outb(value, static_cast<unsigned short>(port));
    }

    int sleep_us(long duration_us) override {
        // tv_nsec must stay below one second, hence the split: 1,500,000 us becomes 1 s and
        // 500,000,000 ns.
        const timespec duration{duration_us / 1'000'000, (duration_us % 1'000'000) * 1000};
        return ::nanosleep(&duration, nullptr) == 0 ? 0 : errno;
    }

    std::string read_text(const std::string& path) override {
        std::ifstream file(path);
        // A file that did not open yields an iterator already at its end, hence "".
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::vector<std::string> list_dir(const std::string& path) override {
        std::vector<std::string> names;
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) {
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) {
            // Copied because the next readdir() may overwrite the entry.
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
        return names;
    }

    std::string char_device(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            return "";
        }
        // Same form as sysfs's `dev` text, since tty_held_open() compares the two as strings.
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
};

}  // namespace

std::unique_ptr<IoSystem> make_linux_io_system() {
    return std::make_unique<LinuxIoSystem>();
}

std::unique_ptr<Uart> open_system_ioport(int base, const std::string& device) {
    // The calls keep no state of their own: one set serves both ports.
    static LinuxIoSystem sys;
    // The UART keeps a reference to `sys` and uses it even in its destructor, so `sys` must
    // outlive it.
    return std::make_unique<IoportUart>(sys, base, device);
}

}  // namespace bklink::ioport
