// The tick clock's midnight rule, over a BIOS-style source that a test plays.
#include <gtest/gtest.h>

#include <vector>

#include "sim_world.hpp"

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

TEST(MonotonicTickSource, StartsNearZeroAndNeverRunsBack) {
    MonotonicTickSource source;
    BiosTickClock clock(source);
    std::int32_t last = clock.tick_clock();
    EXPECT_LE(last, 1);
    for (int i = 0; i < 1000; ++i) {
        const std::int32_t now = clock.tick_clock();
        EXPECT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace bklink::testing
