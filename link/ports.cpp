/*
 * Picks the device name for an I/O base and opens it when that base is first asked for, keeping
 * the UART in a slot for later calls.
 */
#include "ports.hpp"

namespace bklink {

std::string device_for_base(int base, const Getenv& getenv, const DefaultDevices& defaults) {
    const bool com2 = base == COM2_BASE;
    const char* named = getenv(com2 ? "BKLINK_COM2" : "BKLINK_COM1");
    // A variable set to an empty string counts as unset.
    if (named != nullptr && *named != '\0') {
        return named;
    }
    return com2 ? defaults.com2 : defaults.com1;
}

Uart& ConfiguredPorts::open(int base) {
    // Any base but COM2_BASE shares COM1's slot.
    const int key = base == COM2_BASE ? COM2_BASE : COM1_BASE;
    std::unique_ptr<Uart>& slot = key == COM2_BASE ? com2_ : com1_;
    if (slot) {
        return *slot;
    }
    const std::string device = device_for_base(key, getenv_, backends_.defaults);
    if (device != IOPORT_WORD) {
        slot = backends_.open_device(device);
    } else if (backends_.open_ioport) {
        slot = backends_.open_ioport(key);
    } else {
        throw PortError(PortFault::no_ioport, device);
    }
    return *slot;
}

}  // namespace bklink
