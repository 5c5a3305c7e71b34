// Linux: termios2 carries the rate as a number (c_ospeed), not a Bxxx code.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "tools/pty_line.hpp"

namespace bk0010sim {

int read_line_settings(int master_fd, LineSettings& out) {
    struct termios2 t {};
    if (::ioctl(master_fd, TCGETS2, &t) != 0) {
        return errno;
    }
    out.rate_bps = t.c_ospeed;
    out.cflag = t.c_cflag;
    out.iflag = t.c_iflag;
    out.oflag = t.c_oflag;
    out.lflag = t.c_lflag;
    return 0;
}

int make_line_raw(int master_fd) {
    struct termios2 t {};
    if (::ioctl(master_fd, TCGETS2, &t) != 0) {
        return errno;
    }
    // What cfmakeraw() does, plus CLOCAL and no hardware flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::ioctl(master_fd, TCSETS2, &t) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace bk0010sim
