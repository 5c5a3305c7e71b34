// Ports on Windows: COM ports through the Win32 backend, and no `ioport`.
#include "ports.hpp"
#include "win32.hpp"

namespace bklink {

// The COM port's input wait is its driver's read time-out, set once when it
// opens, and Sleep() lasts a timer period (up to 15.6 ms): its waits are not
// told when the next tick starts.
PortBackends system_port_backends(TickSchedule& /*ticks*/) {
    return {{"COM1", "COM2"}, win32::open_com_port, nullptr};
}

}  // namespace bklink
