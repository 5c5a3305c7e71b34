// The ports of the machine the programs run on, from the backend the build
// chose.
#pragma once

#include <memory>

#include "uart.hpp"

namespace bklink {

std::unique_ptr<Ports> make_system_ports();

}  // namespace bklink
