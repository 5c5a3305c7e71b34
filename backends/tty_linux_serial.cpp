// Linux serial drivers' extras: low-latency mode and the error counters.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "tty_driver.hpp"

namespace bklink::tty::driver {

namespace {

template <typename Arg>
int serial_ioctl(int fd, unsigned long request, Arg* arg) {
    while (::ioctl(fd, request, arg) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

int request_low_latency(int fd) {
    // ASYNC_LOW_LATENCY makes the 8250 driver push each byte on at once and
    // ftdi_sio drop its latency timer from 16 ms to 1 ms, which is also
    // how soon a CTS change is seen.
    serial_struct serial{};
    if (const int error = serial_ioctl(fd, TIOCGSERIAL, &serial); error != 0) {
        return error;
    }
    const auto low_latency = static_cast<int>(ASYNC_LOW_LATENCY);
    if ((serial.flags & low_latency) != 0) {
        return 0;
    }
    serial.flags |= low_latency;
    return serial_ioctl(fd, TIOCSSERIAL, &serial);
}

int overrun_count(int fd, std::uint64_t& count) {
    // The line discipline only logs an overrun ("input overrun(s)"); it
    // puts no mark in the data, so the counters are the one place that
    // shows it.  overrun counts bytes the UART lost, buf_overrun bytes the
    // driver's buffer had no room for.
    serial_icounter_struct counters{};
    if (const int error = serial_ioctl(fd, TIOCGICOUNT, &counters); error != 0) {
        return error;
    }
    count = static_cast<std::uint64_t>(static_cast<unsigned>(counters.overrun)) +
            static_cast<std::uint64_t>(static_cast<unsigned>(counters.buf_overrun));
    return 0;
}

}  // namespace bklink::tty::driver
