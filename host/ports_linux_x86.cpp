// Ports on x86 Linux: serial devices through the tty backend, and `ioport`,
// the UART's own registers through ioperm() and inb/outb.
#include "ioport.hpp"
#include "ports.hpp"
#include "tty.hpp"

namespace bklink {

PortBackends system_port_backends() {
    return {{"/dev/ttyS0", "/dev/ttyS1"}, tty::open_system_tty, ioport::open_system_ioport};
}

}  // namespace bklink
