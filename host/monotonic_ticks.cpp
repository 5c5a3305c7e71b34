#include "monotonic_ticks.hpp"

#include <chrono>

namespace bklink {

namespace {

// Whole ticks in `us` microseconds: us * 1193182 / 65536000000, rounded
// down.  Taken in whole periods of 65536 s (1193182 ticks) and the rest, so
// that nothing overflows however long a program waits (us * 1193182 alone
// would after some 89 days).
std::int64_t ticks_in_us(std::int64_t us) {
    constexpr std::int64_t PERIOD_US = TICK_HZ_DEN * 1000000;
    return us / PERIOD_US * TICK_HZ_NUM + us % PERIOD_US * TICK_HZ_NUM / PERIOD_US;
}

// The first microsecond of tick `n`: the least `us` whose ticks_in_us() is
// `n`, taken in whole periods and the rest as above.
std::int64_t first_us_of_tick(std::int64_t n) {
    constexpr std::int64_t PERIOD_US = TICK_HZ_DEN * 1000000;
    return n / TICK_HZ_NUM * PERIOD_US +
           (n % TICK_HZ_NUM * PERIOD_US + TICK_HZ_NUM - 1) / TICK_HZ_NUM;
}

}  // namespace

MonotonicTickSource::MonotonicTickSource(MicrosecondClock& clock)
    : clock_(clock), origin_us_(clock.now_us()) {}

BiosReading MonotonicTickSource::read() {
    return day_.reading_at(ticks_in_us(clock_.now_us() - origin_us_));
}

std::int64_t MonotonicTickSource::us_to_next_tick() {
    const std::int64_t elapsed_us = clock_.now_us() - origin_us_;
    return first_us_of_tick(ticks_in_us(elapsed_us) + 1) - elapsed_us;
}

std::int64_t SteadyClock::now_us() {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

}  // namespace bklink
