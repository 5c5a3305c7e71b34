// A port that cannot be used, as the hosted backends report it among
// themselves.
//
// A backend's constructor, or a hook of the emulated 8250, throws it; it
// never crosses the port interface of link/uart.hpp.  The port chooser
// (host/ports.cpp) turns one from an open into the PortProblem of
// Ports::open, and the emulated 8250 one from a rate into its problem().
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "port_holders.hpp"
#include "uart.hpp"

namespace bklink {

class PortError : public std::runtime_error {
  public:
    PortError(PortFault why, std::string path, int error = 0, long asked = 0, long got = 0)
        : std::runtime_error("serial port unavailable"),
          fault(why),
          device(std::move(path)),
          os_error(error),
          rate_asked(asked),
          rate_got(got) {}

    // PortFault::busy, with the process that holds the device where it is
    // known (pid 0 where not).
    static PortError held(std::string path, const Holder& by) {
        PortError e(PortFault::busy, std::move(path));
        e.holder = by;
        return e;
    }

    // The problem, its device and holder in this error's own storage.
    PortProblem problem() const {
        return {fault, device, os_error, rate_asked, rate_got, holder.program, holder.pid};
    }

    PortFault fault;
    std::string device;  // as configured
    int os_error;        // the system's error code where one applies, else 0
    long rate_asked;     // bit/s, for the rate faults
    long rate_got;
    Holder holder;  // for PortFault::busy, where known
};

}  // namespace bklink
