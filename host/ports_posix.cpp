// Ports on a POSIX system other than x86 Linux: serial devices through the
// tty backend, and no `ioport`.
#include "ports.hpp"
#include "tty.hpp"

namespace bklink {

PortBackends system_port_backends() {
    return {{"/dev/ttyS0", "/dev/ttyS1"}, tty::open_system_tty, nullptr};
}

}  // namespace bklink
