// What a program started under tools/noserial can reach, for
// noserial_test.sh:
//
//   serial_nodes=none | the serial device nodes visible in /dev
//   pty=ok | what failed
//   cap_sys_rawio=none | bounding (in the bounding set only) | effective
//   ioperm=refused (EPERM) | refused (ENOSYS) | not tried: ... | GRANTED
//
// ENOSYS: the kernel was built without port I/O for user space at all.
// It never opens anything in /dev but the pty pair, and asks for port
// access only inside the guard and only once CAP_SYS_RAWIO is gone from
// its effective set, where the kernel must refuse: a permission granted
// against all that is given back at once, and no port is ever read or
// written.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr unsigned CAP_SYS_RAWIO_BIT = 17;
constexpr unsigned COM1_BASE = 0x3F8;
constexpr unsigned UART_REGISTERS = 8;

std::string serial_nodes() {
    std::string found;
    DIR* dir = ::opendir("/dev");
    if (dir == nullptr) {
        return std::string("cannot list /dev: ") + std::strerror(errno);
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "serial"}) {
            if (name.rfind(prefix, 0) == 0) {
                found += (found.empty() ? "/dev/" : " /dev/") + name;
            }
        }
    }
    ::closedir(dir);
    return found.empty() ? "none" : found;
}

// A byte written on the slave side comes out of the master within 5 s.
std::string pty_check() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return std::string("posix_openpt: ") + std::strerror(errno);
    }
    std::string result = "ok";
    const char* slave_name = nullptr;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        (slave_name = ::ptsname(master)) == nullptr) {
        result = std::string("grantpt/unlockpt/ptsname: ") + std::strerror(errno);
    } else if (const int slave = ::open(slave_name, O_RDWR | O_NOCTTY); slave < 0) {
        result = std::string("open ") + slave_name + ": " + std::strerror(errno);
    } else {
        char byte = 'x';
        pollfd p{master, POLLIN, 0};
        if (::write(slave, &byte, 1) != 1) {
            result = std::string("write: ") + std::strerror(errno);
        } else if (::poll(&p, 1, 5000) != 1 || ::read(master, &byte, 1) != 1 || byte != 'x') {
            result = "the byte did not come through";
        }
        ::close(slave);
    }
    ::close(master);
    return result;
}

// Whether the capability set `set` ("Eff", "Bnd") holds CAP_SYS_RAWIO; an
// unreadable set counts as holding it.
bool holds_rawio(const std::string& set) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = "Cap" + set + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            const unsigned long long mask = std::strtoull(line.c_str() + key.size(), nullptr, 16);
            return ((mask >> CAP_SYS_RAWIO_BIT) & 1U) != 0;
        }
    }
    return true;
}

std::string rawio_sets() {
    if (holds_rawio("Eff")) {
        return "effective";
    }
    return holds_rawio("Bnd") ? "bounding" : "none";
}

std::string ioperm_check() {
    const char* inside = std::getenv("NOSERIAL_INSIDE");
    if (inside == nullptr || std::strcmp(inside, "1") != 0) {
        return "not tried: not inside tools/noserial";
    }
    if (holds_rawio("Eff")) {
        return "not tried: CAP_SYS_RAWIO is still held";
    }
    if (::ioperm(COM1_BASE, UART_REGISTERS, 1) == 0) {
        ::ioperm(COM1_BASE, UART_REGISTERS, 0);
        return "GRANTED";
    }
    switch (errno) {
        case EPERM:
            return "refused (EPERM)";
        case ENOSYS:
            return "refused (ENOSYS)";
        default:
            return std::string("refused: ") + std::strerror(errno);
    }
}

}  // namespace

int main() {
    std::cout << "serial_nodes=" << serial_nodes() << "\n"
              << "pty=" << pty_check() << "\n"
              << "cap_sys_rawio=" << rawio_sets() << "\n"
              << "ioperm=" << ioperm_check() << "\n";
    return 0;
}
