// Linux: termios2 carries the rate as a number (c_ospeed), not a Bxxx code.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "tools/bk0010sim/pty_rate.hpp"

namespace bk0010sim {

int make_line_raw_without_rate(int master_fd) {
    struct termios2 t {};
    if (::ioctl(master_fd, TCGETS2, &t) != 0) {
        return errno;
    }
    // What cfmakeraw() does, plus CLOCAL and no hardware flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &=
        ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL | B0;
    t.c_ospeed = 0;
    t.c_ispeed = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::ioctl(master_fd, TCSETS2, &t) != 0) {
        return errno;
    }
    return 0;
}

int read_line_rate(int master_fd, unsigned long& rate_bps) {
    struct termios2 t {};
    if (::ioctl(master_fd, TCGETS2, &t) != 0) {
        return errno;
    }
    rate_bps = t.c_ospeed;
    return 0;
}

}  // namespace bk0010sim
