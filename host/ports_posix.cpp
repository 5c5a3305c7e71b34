// Ports on a POSIX system other than x86 Linux: serial devices through the
// tty backend, and no `ioport`.
#include "ports.hpp"
#include "tty.hpp"

namespace bklink {

PortBackends system_port_backends(TickSchedule& ticks) {
    const OpenDevice open_tty = [&ticks](const std::string& device) {
        return tty::open_system_tty(device, ticks);
    };
    return {{"/dev/ttyS0", "/dev/ttyS1"}, open_tty, nullptr};
}

}  // namespace bklink
