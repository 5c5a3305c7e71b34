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

MonotonicTickSource::MonotonicTickSource() : origin_(std::chrono::steady_clock::now()) {}

BiosReading MonotonicTickSource::read() {
    const auto elapsed = std::chrono::steady_clock::now() - origin_;
    const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // us * 1193182 stays inside 64 bits for some 89 days of running.
    const std::int64_t ticks = us * TICK_HZ_NUM / (TICK_HZ_DEN * 1000000);
    const std::int64_t day = ticks / TICKS_PER_DAY;
    const bool midnight = day != last_day_;
    last_day_ = day;
    return {static_cast<std::uint32_t>(ticks % TICKS_PER_DAY), midnight};
}

}  // namespace bklink
