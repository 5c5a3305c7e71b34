// The tick clock's source on a hosted platform: the host's monotonic clock,
// counted in ticks under the BIOS's midnight rule.
#pragma once

#include <cstdint>

#include "tick_clock.hpp"

namespace bklink {

// A clock that never runs back, in microseconds from any origin.
class MicrosecondClock {
  public:
    virtual ~MicrosecondClock() = default;
    virtual std::int64_t now_us() = 0;
};

// The host's monotonic clock, std::chrono::steady_clock.
class SteadyClock : public MicrosecondClock {
  public:
    std::int64_t now_us() override;
};

// A BIOS-style source that runs from a monotonic clock (the host's): its
// own midnight is the moment it was made, so the first midnight it reports
// falls one BIOS day later, and it counts whole ticks in steps of one, the
// first tick a whole tick period after it was made.  It knows when its next
// tick starts, to the microsecond that its clock counts, and gives that
// clock's time.
class MonotonicTickSource : public BiosTickSource, public TickSchedule {
  public:
    explicit MonotonicTickSource(MicrosecondClock& clock);
    BiosReading read() override;
    std::int64_t us_to_next_tick() override;
    std::int64_t now_us() override { return clock_.now_us(); }

  private:
    MicrosecondClock& clock_;
    std::int64_t origin_us_;
    BiosDay day_;
};

}  // namespace bklink
