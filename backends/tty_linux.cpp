// The exact line rate on Linux: termios2 with BOTHER takes any rate in
// bit/s (8862 for the divisor 13), where <termios.h> knows only the B
// constants.  This file must not include <termios.h>: its struct termios
// and the kernel's clash.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "tty_driver.hpp"

namespace bklink::tty::driver {

namespace {

int get_termios2(int fd, termios2& settings) {
    while (::ioctl(fd, TCGETS2, &settings) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

int set_rate(int fd, long rate_bps) {
    termios2 settings{};
    if (const int error = get_termios2(fd, settings); error != 0) {
        return error;
    }
    // BOTHER in both the output (CBAUD) and the input (CIBAUD) field: the
    // rates are then c_ospeed and c_ispeed as given.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
    settings.c_ospeed = static_cast<speed_t>(rate_bps);
    settings.c_ispeed = static_cast<speed_t>(rate_bps);
    while (::ioctl(fd, TCSETS2, &settings) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int get_rate(int fd, long& rate_bps) {
    termios2 settings{};
    if (const int error = get_termios2(fd, settings); error != 0) {
        return error;
    }
    rate_bps = static_cast<long>(settings.c_ospeed);
    return 0;
}

}  // namespace bklink::tty::driver
