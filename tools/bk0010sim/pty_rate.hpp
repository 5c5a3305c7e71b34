// The rate of the pty's line, as the simulated BK-0010 sees it from the
// master side.
//
// On Linux the master's terminal ioctls act on the slave's settings (the
// kernel redirects them to the linked tty), so the master reads exactly the
// rate the program set on its end, 8862 bit/s included.  These helpers are
// kept apart from pty_line.cpp because the exact rate needs termios2, whose
// kernel header cannot share a file with <termios.h>.
#pragma once

namespace bk0010sim {

// Sets the line raw (8 data bits, no parity, receiver on, no echo, no
// translation, no signals from input, no flow control), so that nothing the
// BK-0010 sends before the program sets the line up is echoed or
// interpreted, and with no rate (0), so that the moment the program sets its
// rate shows.  A program's backend may set the line up in steps (raw first,
// then the rate); only the rate says it is done.  Returns 0, or the system's
// error code.
int make_line_raw_without_rate(int master_fd);

// The line's output rate in bit/s, 0 until the program has set one.
// Returns 0, or the system's error code (then `rate_bps` is unchanged).
int read_line_rate(int master_fd, unsigned long& rate_bps);

}  // namespace bk0010sim
