// Interruption: Ctrl-C, Ctrl-Break, SIGTERM or a hang-up end a run at once.
//
// The platform only notes the request; every wait of the link and of the
// programs looks at the note and ends the run in good order: a received
// file is kept and closed, RTS is dropped, and the status is 128 + the
// signal's number.  Nothing is thrown on the way.
#pragma once

namespace bklink {

// The note as the programs see it, through their System: the platform's
// own (SignalNote), or one that a test sets.
class Interruption {
  public:
    virtual ~Interruption() = default;
    // The number of the signal that asked the program to stop (in the
    // POSIX numbering: 2 for Ctrl-C and Ctrl-Break, 15 for SIGTERM, 1 for a
    // hang-up), or 0.  Once non-zero it stays so.
    virtual int pending() const = 0;
};

// The platform's note, for the platform's own code (backends, files, the
// console) and behind SignalNote.  Defined by the platform:
// host/interrupt_posix.cpp, host/interrupt_win32.cpp.

// Installs the handlers (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C and
// closing the console).  System calls that they interrupt are not
// restarted, so a blocked wait returns at once.
void install_interrupt_handlers();

// The number of the first signal that arrived, or 0.
int pending_interrupt();

// The platform's note as an Interruption.
class SignalNote : public Interruption {
  public:
    int pending() const override { return pending_interrupt(); }
};

}  // namespace bklink
