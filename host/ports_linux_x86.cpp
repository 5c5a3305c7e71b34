// Ports on x86 Linux: serial devices through the tty backend, and `ioport`,
// the UART's own registers through ioperm() and inb/outb.
#include "ioport.hpp"
#include "ports.hpp"
#include "tty.hpp"

namespace bklink {

PortBackends system_port_backends(TickSchedule& ticks) {
    const OpenDevice open_tty = [&ticks](const std::string& device) {
        return tty::open_system_tty(device, ticks);
    };
    // Its waits are steps of at most 0.5 ms: a time-out ends within that of
    // its tick without being told when the tick starts.
    return {{"/dev/ttyS0", "/dev/ttyS1"}, open_tty, ioport::open_system_ioport};
}

}  // namespace bklink
