// The platform's note of link/interrupt.hpp, over one that the fuzz target
// sets and clears.
#include "fuzz_interrupt.hpp"

#include "interrupt.hpp"

namespace bklink {

namespace {

int pending_signal = 0;

}  // namespace

void fuzz::note_signal(int signal_number) {
    if (pending_signal == 0) {
        pending_signal = signal_number;
    }
}

void fuzz::clear_signal() {
    pending_signal = 0;
}

void install_interrupt_handlers() {}

int pending_interrupt() {
    return pending_signal;
}

}  // namespace bklink
