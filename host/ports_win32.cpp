// Ports on Windows: COM ports through the Win32 backend, and no `ioport`.
#include "ports.hpp"
#include "win32.hpp"

namespace bklink {

PortBackends system_port_backends() {
    return {{"COM1", "COM2"}, win32::open_com_port, nullptr};
}

}  // namespace bklink
