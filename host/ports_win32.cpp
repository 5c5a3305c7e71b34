// Ports on Windows: COM ports through the Win32 backend, and no `ioport`.
#include "ports.hpp"
#include "win32.hpp"

namespace bklink {

PortBackends system_port_backends(TickSchedule& ticks) {
    const OpenDevice open_com = [&ticks](const std::string& device) {
        return win32::open_com_port(device, &ticks);
    };
    return {{"COM1", "COM2"}, open_com, nullptr};
}

}  // namespace bklink
