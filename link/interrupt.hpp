// Interruption: Ctrl-C, SIGTERM or a hang-up end a run at once.
//
// The handlers only note the signal; every wait of a backend (and the
// programs' reads of standard input) looks at the note and ends the run by
// throwing Interrupted, so that the run unwinds normally: a received file
// is flushed and closed and RTS is dropped.
#pragma once

#include <stdexcept>

namespace bklink {

// The user or the system asked the program to stop (Ctrl-C, SIGTERM, a
// hang-up).  Thrown from a wait; `signal_number` gives the exit status
// 128 + signal_number.
class Interrupted : public std::runtime_error {
  public:
    explicit Interrupted(int signal) : std::runtime_error("interrupted"), signal_number(signal) {}

    int signal_number;
};

// The three functions are the platform's (host/interrupt_posix.cpp,
// host/interrupt_win32.cpp).

// Installs the handlers (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C and
// closing the console).  System calls that they interrupt are not
// restarted, so a blocked wait returns at once.
void install_interrupt_handlers();

// The number of the first signal that arrived, or 0.
int pending_interrupt();

// Throws Interrupted when a signal has arrived.
void throw_if_interrupted();

}  // namespace bklink
