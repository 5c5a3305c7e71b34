// The interruption note of the tty fuzz target, in place of the signal
// handlers' (host/interrupt_posix.cpp): the scripted system calls set it
// where a signal would have come, and each run starts with it clear.
#pragma once

namespace bklink::fuzz {

void note_signal(int signal_number);
void clear_signal();

}  // namespace bklink::fuzz
