// Direct register access (`BKLINK_COMn=ioport`) where the build has it:
// the ioport backend on x86 Linux (ioport_linux.cpp), none elsewhere
// (direct_none.cpp).
#pragma once

#include <memory>

#include "uart.hpp"

namespace bklink {

// The ports at COM1_BASE and COM2_BASE by direct register access, or
// nullptr when this build has no way to reach a UART directly.
std::unique_ptr<Ports> make_direct_ports();

}  // namespace bklink
