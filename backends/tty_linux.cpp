// What a Linux serial driver has beyond POSIX termios: the exact line rate
// through termios2, low-latency mode and the error counters, through the
// kernel's own headers.  This file must not include <termios.h>: its
// struct termios and the kernel's clash.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "tty.hpp"

namespace bklink::tty::driver {

namespace {

template <typename Arg>
int restarting_ioctl(int fd, unsigned long request, Arg* arg) {
    return restarting([&] { return ::ioctl(fd, request, arg); });
}

}  // namespace

// termios2 with BOTHER takes any rate in bit/s (8862 for the divisor 13),
// where <termios.h> knows only the B constants.
int set_rate(int fd, long rate_bps) {
    termios2 settings{};
    if (const int error = restarting_ioctl(fd, TCGETS2, &settings); error != 0) {
        return error;
    }
    // BOTHER in both the output (CBAUD) and the input (CIBAUD) field: the
    // rates are then c_ospeed and c_ispeed as given.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
    settings.c_ospeed = static_cast<speed_t>(rate_bps);
    settings.c_ispeed = static_cast<speed_t>(rate_bps);
    return restarting_ioctl(fd, TCSETS2, &settings);
}

int get_rate(int fd, long& rate_bps) {
    termios2 settings{};
    if (const int error = restarting_ioctl(fd, TCGETS2, &settings); error != 0) {
        return error;
    }
    rate_bps = static_cast<long>(settings.c_ospeed);
    return 0;
}

int request_low_latency(int fd) {
    // ASYNC_LOW_LATENCY makes the 8250 driver push each byte on at once and
    // ftdi_sio drop its latency timer from 16 ms to 1 ms, which is also
    // how soon a CTS change is seen.
    serial_struct serial{};
    if (const int error = restarting_ioctl(fd, TIOCGSERIAL, &serial); error != 0) {
        return error;
    }
    const auto low_latency = static_cast<int>(ASYNC_LOW_LATENCY);
    if ((serial.flags & low_latency) != 0) {
        return 0;
    }
    serial.flags |= low_latency;
    return restarting_ioctl(fd, TIOCSSERIAL, &serial);
}

int overrun_count(int fd, std::uint64_t& count) {
    // The line discipline only logs an overrun ("input overrun(s)"); it
    // puts no mark in the data, so the counters are the one place that
    // shows it.  overrun counts bytes the UART lost, buf_overrun bytes the
    // driver's buffer had no room for.
    serial_icounter_struct counters{};
    if (const int error = restarting_ioctl(fd, TIOCGICOUNT, &counters); error != 0) {
        return error;
    }
    count = static_cast<std::uint64_t>(static_cast<unsigned>(counters.overrun)) +
            static_cast<std::uint64_t>(static_cast<unsigned>(counters.buf_overrun));
    return 0;
}

}  // namespace bklink::tty::driver
