// The ioport backend's checks and register access, over IoSystem.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "interrupt.hpp"
#include "ioport.hpp"

namespace bklink::ioport {

namespace {

constexpr auto UART_REGISTERS = static_cast<unsigned>(reg::COUNT);

// The serial core's io_type for port I/O (UPIO_PORT).
constexpr long IO_TYPE_PORT = 0;

// Repeated LSR and MSR reads: 100 us first, so that a change right away
// costs little, then up to 500 us.  Without a FIFO a received byte must be
// taken within one byte time (1.1 ms at 8862 bit/s), sleeps and the
// scheduler's slack included.
constexpr long STEP_FIRST_US = 100;
constexpr long STEP_LONGEST_US = 500;

constexpr char SYS_TTY[] = "/sys/class/tty/";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// A number as sysfs writes it ("0x2F8", "0"); -1 when there is none.
long sysfs_number(const std::string& text) {
    const std::string value = trimmed(text);
    if (value.empty()) {
        return -1;
    }
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 0);
    return *end == '\0' ? number : -1;
}

bool all_digits(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string with_tty(const std::string& device, const KernelTty& tty) {
    return device + ", /dev/" + tty.name;
}

}  // namespace

std::vector<KernelTty> kernel_ttys_at(IoSystem& sys, int base) {
    std::vector<KernelTty> found;
    for (const std::string& name : sys.list_dir(SYS_TTY)) {
        // Only the serial core's ttys have `port`; the others read as "".
        const std::string dir = SYS_TTY + name + "/";
        if (sysfs_number(sys.read_text(dir + "port")) != base ||
            sysfs_number(sys.read_text(dir + "io_type")) != IO_TYPE_PORT) {
            continue;
        }
        found.push_back({name, trimmed(sys.read_text(dir + "dev"))});
    }
    return found;
}

const KernelTty* tty_held_open(IoSystem& sys, const std::vector<KernelTty>& ttys) {
    if (ttys.empty()) {
        return nullptr;
    }
    for (const std::string& pid : sys.list_dir("/proc")) {
        if (!all_digits(pid)) {
            continue;
        }
        const std::string fds = "/proc/" + pid + "/fd/";
        for (const std::string& fd : sys.list_dir(fds)) {
            const std::string device = sys.char_device(fds + fd);
            if (device.empty()) {
                continue;
            }
            for (const KernelTty& tty : ttys) {
                if (tty.device == device) {
                    return &tty;
                }
            }
        }
    }
    return nullptr;
}

IoportUart::IoportUart(IoSystem& sys, int base, std::string device)
    : sys_(sys), base_(static_cast<unsigned>(base)), device_(std::move(device)) {
    const std::vector<KernelTty> ttys = kernel_ttys_at(sys_, base);

    std::istringstream active(sys_.read_text(std::string(SYS_TTY) + "console/active"));
    for (std::string console; active >> console;) {
        for (const KernelTty& tty : ttys) {
            if (tty.name == console) {
                throw PortError(PortFault::console, with_tty(device_, tty));
            }
        }
    }

    if (const int error = sys_.allow_ports(base_, UART_REGISTERS); error != 0) {
        const bool refused = error == EPERM || error == EACCES;
        throw PortError(refused ? PortFault::ioport_permission : PortFault::setup, device_, error);
    }

    // Looked at only now: without the rights that ioperm() wants, most
    // processes could not be looked at either.
    if (const KernelTty* held = tty_held_open(sys_, ttys); held != nullptr) {
        sys_.release_ports(base_, UART_REGISTERS);
        throw PortError(PortFault::busy, with_tty(device_, *held));
    }
}

IoportUart::~IoportUart() {
    sys_.release_ports(base_, UART_REGISTERS);
}

void IoportUart::wait_before_repeat() {
    if (pending_interrupt() != 0) {
        return;  // the run is ending: the link sees the note after this read
    }
    step_us_ = step_us_ == 0 ? STEP_FIRST_US : std::min(step_us_ * 2, STEP_LONGEST_US);
    sys_.sleep_us(step_us_);  // EINTR: the note says why, and the link looks at it
}

std::uint8_t IoportUart::read(int offset) {
    const bool polled = offset == reg::LSR || offset == reg::MSR;
    if (polled && offset == last_read_offset_) {
        wait_before_repeat();
    } else {
        step_us_ = 0;
    }
    last_read_offset_ = offset;
    return sys_.in(base_ + static_cast<unsigned>(offset) % UART_REGISTERS);
}

void IoportUart::write(int offset, std::uint8_t value) {
    last_read_offset_ = -1;
    step_us_ = 0;
    sys_.out(base_ + static_cast<unsigned>(offset) % UART_REGISTERS, value);
}

}  // namespace bklink::ioport
