// The Win32 backend: a Windows COM port presented as the 8250 of
// link/uart.hpp (win32.cpp).  This header includes no platform header.
#pragma once

#include <memory>
#include <string>

#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink::win32 {

// The COM port `device` ("COM5", or a path such as \\.\COM12), opened
// exclusively and set up for the link, or PortError.  Its waits end as
// `ticks` (where given; it outlives the port) says the next tick starts.
std::unique_ptr<Uart> open_com_port(const std::string& device, TickSchedule* ticks = nullptr);

}  // namespace bklink::win32
