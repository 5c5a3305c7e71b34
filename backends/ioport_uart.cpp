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

std::string with_tty(const std::string& device, const KernelTty& tty) {
    return device + ", /dev/" + tty.name;
}

}  // namespace

std::vector<KernelTty> kernel_ttys_at(IoSystem& sys, int base) {
    std::vector<KernelTty> found;
    SystemTree& tree = sys.tree();
    for (const std::string& name : tree.list_dir(SYS_TTY)) {
        // Only the serial core's ttys have `port`; the others read as "".
        const std::string dir = SYS_TTY + name + "/";
        if (sysfs_number(tree.read_text(dir + "port")) != base ||
            sysfs_number(tree.read_text(dir + "io_type")) != IO_TYPE_PORT) {
            continue;
        }
        found.push_back({name, trimmed(tree.read_text(dir + "dev"))});
    }
    return found;
}

const KernelTty* tty_held_open(IoSystem& sys, const std::vector<KernelTty>& ttys, Holder& holder) {
    std::vector<std::string> devices;
    devices.reserve(ttys.size());
    for (const KernelTty& tty : ttys) {
        devices.push_back(tty.device);
    }
    const std::vector<Holder> holders = holders_of(sys.tree(), devices);
    for (std::size_t i = 0; i < ttys.size(); ++i) {
        if (holders[i].pid != 0) {
            holder = holders[i];
            return &ttys[i];
        }
    }
    return nullptr;
}

IoportUart::IoportUart(IoSystem& sys, int base, std::string device)
    : sys_(sys), base_(static_cast<unsigned>(base)), device_(std::move(device)) {
    const std::vector<KernelTty> ttys = kernel_ttys_at(sys_, base);

    std::istringstream active(sys_.tree().read_text(std::string(SYS_TTY) + "console/active"));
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
    Holder holder;
    if (const KernelTty* held = tty_held_open(sys_, ttys, holder); held != nullptr) {
        sys_.release_ports(base_, UART_REGISTERS);
        throw PortError::held(with_tty(device_, *held), holder);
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
