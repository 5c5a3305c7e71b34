// Register sequences as the link writes them, for driving a backend's UART
// directly.
#pragma once

#include <cstdint>

#include "uart.hpp"

namespace bklink::testing {

// The divisor latch and 8N1, as init_port writes them.
inline void program_divisor(Uart& uart, int divisor) {
    uart.write(reg::LCR, bits::LCR_DLAB);
    uart.write(reg::DLL, static_cast<std::uint8_t>(divisor & 0xFF));
    uart.write(reg::DLM, static_cast<std::uint8_t>(divisor >> 8));
    uart.write(reg::LCR, bits::LCR_8N1);
}

}  // namespace bklink::testing
