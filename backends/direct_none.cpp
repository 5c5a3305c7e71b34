// A build without direct register access: `ioport` names no port.
#include "direct_ports.hpp"

namespace bklink {

std::unique_ptr<Ports> make_direct_ports() {
    return nullptr;
}

}  // namespace bklink
