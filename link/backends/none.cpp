// A build without a serial backend: every port is unavailable.
#include "link/backends/system_ports.hpp"

namespace bklink {

namespace {

class NoPorts : public Ports {
public:
    Uart& open(int base) override {
        throw PortError(PortFault::no_backend, base == COM2_BASE ? "COM2" : "COM1");
    }
};

}  // namespace

std::unique_ptr<Ports> make_system_ports() { return std::make_unique<NoPorts>(); }

}  // namespace bklink
