#include "tick_clock.hpp"

namespace bklink {

BiosTickClock::BiosTickClock(BiosTickSource& source)
    : source_(source), start_(source.read().ticks_since_midnight) {}

std::int32_t BiosTickClock::tick_clock() {
    const BiosReading now = source_.read();
    day_flag_ += now.midnight_passed ? 1 : 0;
    std::uint32_t reading = now.ticks_since_midnight;
    if (day_flag_ != 0) {
        reading += TICKS_PER_DAY;
    }
    return static_cast<std::int32_t>(reading - start_);
}

BiosReading BiosDay::reading_at(std::int64_t ticks) {
    const std::int64_t day = ticks / TICKS_PER_DAY;
    const bool midnight = day != last_day_;
    last_day_ = day;
    return {static_cast<std::uint32_t>(ticks % TICKS_PER_DAY), midnight};
}

namespace {

// Whole ticks in `us` microseconds: us * 1193182 / 65536000000, rounded
// down.  Taken in whole periods of 65536 s (1193182 ticks) and the rest, so
// that nothing overflows however long a program waits (us * 1193182 alone
// would after some 89 days).
std::int64_t ticks_in_us(std::int64_t us) {
    constexpr std::int64_t PERIOD_US = TICK_HZ_DEN * 1000000;
    return us / PERIOD_US * TICK_HZ_NUM + us % PERIOD_US * TICK_HZ_NUM / PERIOD_US;
}

}  // namespace

MonotonicTickSource::MonotonicTickSource(MicrosecondClock& clock)
    : clock_(clock), origin_us_(clock.now_us()) {}

BiosReading MonotonicTickSource::read() {
    return day_.reading_at(ticks_in_us(clock_.now_us() - origin_us_));
}

}  // namespace bklink
