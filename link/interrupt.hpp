// Interruption: Ctrl-C, SIGTERM or a hang-up end a run at once.
//
// The handlers only note the signal; every wait of a backend (and the
// programs' reads of standard input) looks at the note and ends the run by
// throwing Interrupted, so that the run unwinds normally: a received file
// is flushed and closed and RTS is dropped.
#pragma once

namespace bklink {

// Installs the handlers (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C and
// closing the console).  System calls that they interrupt are not
// restarted, so a blocked wait returns at once.
void install_interrupt_handlers();

// The number of the first signal that arrived, or 0.
int pending_interrupt();

// Throws Interrupted when a signal has arrived.
void throw_if_interrupted();

}  // namespace bklink
