// The tick clock: its midnight rule over a BIOS-style source that a test
// plays, and the monotonic source's arithmetic on a clock that a test sets.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures.hpp"
#include "monotonic_ticks.hpp"
#include "set_clock.hpp"

namespace bklink::testing {
namespace {

using bklink::testing::operator<<;

class PlayedSource : public BiosTickSource {
  public:
    explicit PlayedSource(std::vector<BiosReading> readings) : readings_(std::move(readings)) {}
    BiosReading read() override { return readings_.at(next_++); }

  private:
    std::vector<BiosReading> readings_;
    std::size_t next_ = 0;
};

struct MidnightCase {
    const char* name;
    std::vector<BiosReading> readings;  // the first is the start-up read
    std::vector<std::int32_t> counts;   // what each later tick_clock() gives
};

class Midnight : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(Midnight, CountRunsOn) {
    PlayedSource source(GetParam().readings);
    BiosTickClock clock(source);
    for (std::int32_t expected : GetParam().counts) {
        EXPECT_EQ(clock.tick_clock(), expected);
    }
}

constexpr std::uint32_t LAST = TICKS_PER_DAY - 1;

INSTANTIATE_TEST_SUITE_P(
    Table, Midnight,
    ::testing::Values(
        MidnightCase{
            "SameDay", {{100, false}, {100, false}, {101, false}, {400, false}}, {0, 1, 300}},
        MidnightCase{"AcrossMidnight",
                     {{LAST - 1, false}, {LAST, false}, {0, true}, {1, false}, {5, false}},
                     {1, 2, 3, 7}},
        // The start-up read's indicator belongs to a midnight before the run.
        MidnightCase{"StartUpIndicatorDropped", {{7, true}, {8, false}, {9, false}}, {1, 2}},
        // Only one day is ever added, however often the indicator comes.
        MidnightCase{"SecondMidnightAddsNoSecondDay",
                     {{LAST, false}, {0, true}, {LAST, false}, {0, true}},
                     {1, static_cast<std::int32_t>(TICKS_PER_DAY), 1}}),
    CaseName());

// A monotonic clock that the test sets.
// The first microsecond of tick `n`: n * 65536 / 1193182 s, rounded up,
// worked out in 128 bits here.
std::int64_t first_us_of_tick(std::int64_t n) {
    __extension__ using Wide = unsigned __int128;
    const Wide scaled = static_cast<Wide>(n) * 65536 * 1000000;
    return static_cast<std::int64_t>((scaled + 1193182 - 1) / 1193182);
}

TEST(MonotonicTickSource, CountsWholeTicksFromWhenItWasMade) {
    SetClock host;
    host.us = 5'000'000'000;  // the host clock's origin is its own
    MonotonicTickSource source(host);
    const std::int64_t made_us = host.us;
    struct Step {
        std::int64_t after_us;
        std::uint32_t ticks;
    };
    const Step steps[] = {
        {0, 0},
        {first_us_of_tick(1) - 1, 0},  // 54925 us: still the first tick
        {first_us_of_tick(1), 1},
        {1'000'000, 18},
        {3'600'000'000, 65543},  // an hour: 3600 * 18.2065
        {first_us_of_tick(TICKS_PER_DAY) - 1, TICKS_PER_DAY - 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.after_us);
        host.us = made_us + s.after_us;
        const BiosReading r = source.read();
        EXPECT_EQ(r.ticks_since_midnight, s.ticks);
        EXPECT_FALSE(r.midnight_passed);
    }
}

TEST(MonotonicTickSource, ItsMidnightComesOnceEachBiosDay) {
    SetClock host;
    MonotonicTickSource source(host);
    struct Step {
        std::int64_t tick;  // the host clock set to this tick's first microsecond
        BiosReading expected;
    };
    const Step steps[] = {
        {TICKS_PER_DAY - 1, {TICKS_PER_DAY - 1, false}},
        {TICKS_PER_DAY, {0, true}},
        {TICKS_PER_DAY + 1, {1, false}},
        {3 * std::int64_t{TICKS_PER_DAY} + 2, {2, true}},  // two midnights, one indicator
        {3 * std::int64_t{TICKS_PER_DAY} + 3, {3, false}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.tick);
        host.us = first_us_of_tick(s.tick);
        const BiosReading r = source.read();
        EXPECT_EQ(r.ticks_since_midnight, s.expected.ticks_since_midnight);
        EXPECT_EQ(r.midnight_passed, s.expected.midnight_passed);
    }
}

TEST(MonotonicTickSource, TheTickClockOverItRunsOnAcrossItsMidnight) {
    SetClock host;
    MonotonicTickSource source(host);
    BiosTickClock clock(source);
    const auto day = static_cast<std::int32_t>(TICKS_PER_DAY);
    for (const std::int32_t tick : {day - 1, day + 5, day + 6}) {
        host.us = first_us_of_tick(tick);
        EXPECT_EQ(clock.tick_clock(), tick);
    }
}

TEST(MonotonicTickSource, AWaitOfMonthsNeitherOverflowsNorLosesATick) {
    SetClock host;
    MonotonicTickSource source(host);
    for (const std::int64_t tick : {std::int64_t{120} * TICKS_PER_DAY + 7,      // 120 days on
                                    std::int64_t{400} * TICKS_PER_DAY + 99}) {  // over a year
        SCOPED_TRACE(tick);
        host.us = first_us_of_tick(tick) - 1;
        EXPECT_EQ(source.read().ticks_since_midnight, (tick - 1) % TICKS_PER_DAY);
        host.us = first_us_of_tick(tick);
        EXPECT_EQ(source.read().ticks_since_midnight, tick % TICKS_PER_DAY);
    }
}

// A wait that should end as the next tick starts asks for exactly the time
// to it: at the tick's start the count must have gone up, a microsecond
// before it must not have.
TEST(MonotonicTickSource, TheNextTickStartsWhenItsCountGoesUp) {
    SetClock host;
    const std::int64_t made_us = 123'456'789;
    const std::int64_t ticks[] = {0, 1, 17, 65543, std::int64_t{400} * TICKS_PER_DAY + 99};
    for (const std::int64_t tick : ticks) {
        for (const std::int64_t into_us :
             {std::int64_t{0}, std::int64_t{1}, std::int64_t{30'000},
              first_us_of_tick(tick + 1) - first_us_of_tick(tick) - 1}) {
            SCOPED_TRACE(::testing::Message() << "tick " << tick << " + " << into_us << " us");
            host.us = made_us;
            MonotonicTickSource source(host);
            host.us = made_us + first_us_of_tick(tick) + into_us;
            const std::int64_t wait_us = source.us_to_next_tick();
            EXPECT_EQ(wait_us, first_us_of_tick(tick + 1) - first_us_of_tick(tick) - into_us);
            EXPECT_GE(wait_us, 1);
            host.us += wait_us - 1;
            EXPECT_EQ(source.read().ticks_since_midnight, tick % TICKS_PER_DAY);
            host.us += 1;
            EXPECT_EQ(source.read().ticks_since_midnight, (tick + 1) % TICKS_PER_DAY);
        }
    }
}

}  // namespace
}  // namespace bklink::testing
