/*
 * Turns readings that restart at midnight into a count running on from the start, and makes such
 * readings from a continuous count.
 */
#include "tick_clock.hpp"

namespace bklink {

BiosTickClock::BiosTickClock(BiosTickSource& source)
    : source_(source), start_(source.read().ticks_since_midnight) {}

std::int32_t BiosTickClock::tick_clock() {
    const BiosReading now = source_.read();
    day_flag_ += now.midnight_passed ? 1 : 0;
    std::uint32_t reading = now.ticks_since_midnight;
    if (day_flag_ != 0) {
        // Start 1573000 and reading 100 after midnight give 100 + 1573040 - 1573000 = 140.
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

}  // namespace bklink
