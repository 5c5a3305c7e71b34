// The tick clock: counts of the PC's time-of-day timer since program start.
#pragma once

#include <cstdint>

namespace bklink {

// The timer ticks 1193182 / 65536 times a second (about 18.2065 Hz, 54.9 ms),
// and 0x1800B0 of its ticks make the BIOS's day.
constexpr std::int64_t TICK_HZ_NUM = 1193182;
constexpr std::int64_t TICK_HZ_DEN = 65536;
constexpr std::uint32_t TICKS_PER_DAY = 0x1800B0;

// Time in nanoseconds up to the start of tick `n`, and back.
constexpr std::int64_t ticks_to_ns(std::int64_t n) {
    return n * TICK_HZ_DEN * 1000000000LL / TICK_HZ_NUM;
}

class TickClock {
  public:
    virtual ~TickClock() = default;
    // Ticks since program start.  Callers keep a start reading and test
    // later readings against it with elapsed_ticks().
    virtual std::int32_t tick_clock() = 0;
};

// The ticks from reading `start` to reading `now`: their difference as a
// signed 32-bit count, which wraps as the readings do.
constexpr std::int32_t elapsed_ticks(std::int32_t start, std::int32_t now) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                     static_cast<std::uint32_t>(start));
}

// The programs' clock as a backend waits on it.  When the tick count next
// goes up, for a wait that should end right then: a time-out ends when a
// reading of the tick clock shows its last tick, so a wait that ends at that
// tick's start lets it end on time.  And the time itself, to the
// microsecond, on which an emulated transmitter keeps the line's time.
class TickSchedule {
  public:
    virtual ~TickSchedule() = default;
    // Microseconds from now until the next tick starts, at least 1.
    virtual std::int64_t us_to_next_tick() = 0;
    // Microseconds on the clock the ticks run on, from an origin of its
    // own; never runs back.
    virtual std::int64_t now_us() = 0;
};

// One reading of a BIOS-style time-of-day counter (INT 1Ah function 0):
// ticks since midnight, and whether midnight has passed since the last read.
struct BiosReading {
    std::uint32_t ticks_since_midnight;
    bool midnight_passed;
};

class BiosTickSource {
  public:
    virtual ~BiosTickSource() = default;
    virtual BiosReading read() = 0;
};

// The tick clock over a BIOS-style source.  The start is read once, at
// construction (before the program's main runs); the midnight indicator of
// that read is dropped.  Each later read adds its indicator into a day flag;
// while the flag is non-zero one day is added to the reading, so the count
// runs on across midnight.
class BiosTickClock : public TickClock {
  public:
    explicit BiosTickClock(BiosTickSource& source);
    std::int32_t tick_clock() override;

  private:
    BiosTickSource& source_;
    std::uint32_t start_;
    std::uint32_t day_flag_ = 0;
};

// The BIOS's midnight rule, for a source that counts ticks from a midnight
// of its own: written once, for the host's monotonic source
// (host/monotonic_ticks.hpp) and the simulated one.
class BiosDay {
  public:
    // The reading after `ticks` ticks since that midnight: the ticks since
    // the last midnight, and the indicator set when a midnight has passed
    // since the call before (once, however many have).  `ticks` never runs
    // back from one call to the next.
    BiosReading reading_at(std::int64_t ticks);

  private:
    std::int64_t last_day_ = 0;
};

}  // namespace bklink
