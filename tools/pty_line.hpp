// The pty's line settings as the simulated BK-0010 sees them from the
// master side.
//
// On Linux the master's terminal ioctls act on the slave's settings (the
// kernel redirects them to the linked tty), so the master reads exactly the
// rate the program set on its end, 8862 bit/s included.  These helpers are
// kept apart from bk0010sim.cpp because the exact rate needs termios2, whose
// kernel header cannot share a file with <termios.h>.
#pragma once

namespace bk0010sim {

// What the program has set on the line, compared to see when it changes.
struct LineSettings {
    unsigned long rate_bps = 0;  // output rate, bit/s
    unsigned cflag = 0;
    unsigned iflag = 0;
    unsigned oflag = 0;
    unsigned lflag = 0;

    bool operator==(const LineSettings& o) const {
        return rate_bps == o.rate_bps && cflag == o.cflag && iflag == o.iflag && oflag == o.oflag &&
               lflag == o.lflag;
    }
    bool operator!=(const LineSettings& o) const { return !(*this == o); }
};

// Reads the line's settings through `master_fd`.  Returns 0, or the
// system's error code (then `out` is unchanged).
int read_line_settings(int master_fd, LineSettings& out);

// Sets the line raw (8 data bits, no parity, receiver on, no echo, no
// translation, no signals from input, no flow control) at its current rate,
// so that nothing the BK-0010 sends before the program sets the line up is
// echoed or interpreted.  Returns 0, or the system's error code.
int make_line_raw(int master_fd);

}  // namespace bk0010sim
