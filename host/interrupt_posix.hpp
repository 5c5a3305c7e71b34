// Waiting on a descriptor under the interruption note, on POSIX systems.
#pragma once

namespace bklink {

// Waits until `fd` is ready for `events` (poll() events), or has an error
// or a hang-up for the call that follows to report: then true.  Once a
// signal has come it waits no more: false when the descriptor is not ready
// at that moment, and the caller ends its wait or gives up, leaving the
// note to the link.  The note is looked at every few milliseconds as well, so a
// signal that lands just before poll() is seen as soon as one in it.
bool wait_ready(int fd, short events);

// Sleeps for `duration_ms`, or less when a signal comes; for waits on
// something that no descriptor reports.
void nap_ms(int duration_ms);

}  // namespace bklink
