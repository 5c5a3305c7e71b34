/*
 * Turns a base into an open UART: the name comes from the environment or the platform's defaults,
 * and the name picks the backend. Names are looked up only while a slot is empty, so later
 * environment changes leave an open port alone.
 */
#include "ports.hpp"

namespace bklink {

std::string device_for_base(int base, const Getenv& getenv, const DefaultDevices& defaults) {
    const bool com2 = base == COM2_BASE;
    const char* named = getenv(com2 ? "BKLINK_COM2" : "BKLINK_COM1");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    return com2 ? defaults.com2 : defaults.com1;
}

Uart* ConfiguredPorts::open(int base, PortProblem& problem) {
    const int key = base == COM2_BASE ? COM2_BASE : COM1_BASE;
    std::unique_ptr<Uart>& slot = key == COM2_BASE ? com2_ : com1_;
    if (!slot) {
        const std::string device = device_for_base(key, getenv_, backends_.defaults);
        try {
            slot = open_backend(key, device);
        } catch (const PortError& e) {
            // Kept in the member because the problem's device must outlive `e`, which ends with
            // this handler.
            refusal_ = e;
            problem = refusal_->problem();
            return nullptr;
        }
    }
    return slot.get();
}

std::unique_ptr<Uart> ConfiguredPorts::open_backend(int base, const std::string& device) {
    if (device != IOPORT_WORD) {
        return backends_.open_device(device);
    }
    if (!backends_.open_ioport) {
        // Calling the empty function would throw std::bad_function_call, which open() does not
        // catch.
        throw PortError(PortFault::no_ioport, device);
    }
    return backends_.open_ioport(base, device);
}

}  // namespace bklink
