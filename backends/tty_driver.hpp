// What the tty backend asks of a serial driver beyond POSIX termios: the
// exact line rate, low latency and the overrun count.  One implementation
// per platform, chosen by the build (tty_linux_rate.cpp with
// tty_linux_serial.cpp, or tty_generic.cpp), so that each can include the
// headers it needs: Linux's termios2 header cannot share a file with
// <termios.h>.
#pragma once

#include <cstdint>

namespace bklink::tty::driver {

// Sets the input and output rate to `rate_bps`, any value the driver takes.
// Returns 0 or the system's error code.
int set_rate(int fd, long rate_bps);

// The output rate the driver reports now.  Returns 0 or the error code.
int get_rate(int fd, long& rate_bps);

// Asks for low-latency mode.  Returns 0 or the error code.
int request_low_latency(int fd);

// Bytes lost to overruns since the driver started.  Returns 0, ENOTTY or
// EINVAL where the driver keeps no count, or another error code.
int overrun_count(int fd, std::uint64_t& count);

}  // namespace bklink::tty::driver
