// Which port stands for each UART base on a hosted platform (Linux,
// Windows): chosen here, once for them all.
//
// BASE 0x3F8 is COM1 and 0x2F8 is COM2.  BKLINK_COM1 and BKLINK_COM2 name
// the device that stands for each (a tty path, a COM port), or say
// `ioport`: the UART's own registers at that base; unset or empty, the
// platform's own COM1 or COM2 stands for it.  A platform says how it reaches
// a device and, where it can, the registers themselves; the choice between
// the two and the keeping of what was opened are the same everywhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "port_error.hpp"
#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink {

// Reads an environment variable; nullptr when unset.
using Getenv = std::function<const char*(const char*)>;

// The word that asks for the UART's own registers at the base instead of a
// device.
constexpr const char* IOPORT_WORD = "ioport";

// What stands for COM1 and COM2 when the environment names nothing.
struct DefaultDevices {
    const char* com1;  // "/dev/ttyS0", "COM1"
    const char* com2;
};

// The device that stands for the UART at `base`: BKLINK_COM2 for COM2,
// BKLINK_COM1 for any other base; the default when unset or empty.
// Returned as given (`ioport` included).
std::string device_for_base(int base, const Getenv& getenv, const DefaultDevices& defaults);

// How a platform reaches a UART.  Each opens it ready for the link's first
// access, or throws PortError; `device` is the name as configured (for an
// `ioport`, the word).
using OpenDevice = std::function<std::unique_ptr<Uart>(const std::string& device)>;
using OpenIoport = std::function<std::unique_ptr<Uart>(int base, const std::string& device)>;

struct PortBackends {
    DefaultDevices defaults;
    OpenDevice open_device;
    OpenIoport open_ioport;  // empty where the build has no `ioport`
};

// COM1 and COM2 as the environment names them, each opened on its first
// open() and the same UART returned after; any base but COM2's is COM1.
// A device opens through open_device, `ioport` through open_ioport at the
// base, or is refused (PortFault::no_ioport) where the build has none.  A
// backend's PortError becomes the problem of open(), whose device stays
// valid until the next open() that fails.  A port that could not be opened
// is tried again at the next open().
class ConfiguredPorts : public Ports {
  public:
    ConfiguredPorts(PortBackends backends, Getenv getenv)
        : backends_(std::move(backends)), getenv_(std::move(getenv)) {}

    Uart* open(int base, PortProblem& problem) override;

  private:
    std::unique_ptr<Uart> open_backend(int base, const std::string& device);

    PortBackends backends_;
    Getenv getenv_;
    std::unique_ptr<Uart> com1_;
    std::unique_ptr<Uart> com2_;
    std::optional<PortError> refusal_;  // the last open's, for its problem's device
};

// How the system reaches its ports, for ConfiguredPorts: what stands for
// COM1 and COM2, how a device opens, and how the registers themselves do,
// where they can.  A device's waits end as `ticks` says the programs' next
// tick starts, where the backend can; `ticks` outlives the ports.  Defined
// by the platform's ports_*.cpp.
PortBackends system_port_backends(TickSchedule& ticks);

}  // namespace bklink
