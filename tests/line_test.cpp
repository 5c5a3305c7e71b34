// Line setup and the handshaked byte exchange, against the simulated 8250.
#include "line.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "fixtures.hpp"
#include "sim_bk.hpp"

namespace bklink::testing {
namespace {

using bklink::testing::operator<<;

using sim::SimEvent;

// Simulated times are in nanoseconds, so US is 1,000 ns and MS is 1,000,000 ns.
constexpr std::int64_t US = 1000;
constexpr std::int64_t MS = 1000 * US;

// A register access as the log shows it, without its time.
struct Access {
    // All three fields count in the comparison, so an expected list fixes the order of the
    // accesses, their registers and the values read as well as those written.
    SimEvent::Kind kind;
    int offset;
    std::uint8_t value;
    bool operator==(const Access& o) const {
        return kind == o.kind && offset == o.offset && value == o.value;
    }
};

// Keeps the register reads and writes in log order and drops the other kinds of event, such as
// line_byte. A test that compares the whole list therefore also fails on one access too many.
std::vector<Access> accesses(const sim::Sim8250& uart) {
    std::vector<Access> out;
    for (const SimEvent& e : uart.log()) {
        if (e.kind == SimEvent::read || e.kind == SimEvent::write) {
            out.push_back({e.kind, e.offset, e.value});
        }
    }
    return out;
}

// Gives the whole event, so that a test can check the value and the tick at which the byte went
// out. Nullopt means that nothing was sent on the line.
std::optional<SimEvent> first_line_byte(const sim::Sim8250& uart) {
    for (const SimEvent& e : uart.log()) {
        if (e.kind == SimEvent::line_byte) {
            return e;
        }
    }
    return std::nullopt;
}

constexpr auto R = SimEvent::read;
constexpr auto W = SimEvent::write;

// The divisor goes out in halves, 0xFC to DLL and 0xFF to DLM, between the LCR write that sets
// DLAB (0x80) and the one that clears it (0x03). LSR then reads 0x61: 0x60 for an idle transmitter
// plus 0x01 for the waiting byte. That last bit is what leads to the single RBR read.
TEST(InitPort, SendelProgramsTheDivisorThenDropsOneStaleByte) {
    World w;
    sim::Sim8250& uart = w.uart();
    // The byte has to be there before init_port runs, otherwise LSR would show no data and the RBR
    // read would not happen.
    uart.arrive(0x11);
    Line line = w.line();
    sender_link::init_port(line, 0xFFFC);  // /38400
    const std::vector<Access> expected = {
        {W, reg::LCR, 0x80}, {W, reg::DLL, 0xFC}, {W, reg::DLM, 0xFF}, {W, reg::LCR, 0x03},
        {W, reg::IER, 0x00}, {R, reg::LSR, 0x61}, {R, reg::RBR, 0x11}, {W, reg::MCR, 0x00},
    };
    EXPECT_EQ(accesses(uart), expected);
    EXPECT_FALSE(uart.holds_byte());
    EXPECT_EQ(uart.divisor(), 0xFFFC);
    EXPECT_EQ(w.ports.opened(), std::vector<int>{COM1_BASE});
}

// With no byte held LSR reads 0x60, the data bit clear, and RBR is not read at all.
TEST(InitPort, SendelLeavesAnEmptyReceiverAlone) {
    World w;
    Line line = w.line();
    // BASE must be set before init_port, because the port is opened at the first register access.
    // The list of opened ports below shows that COM1 was not touched on the way.
    line.BASE = COM2_BASE;
    sender_link::init_port(line, 12);
    const std::vector<Access> expected = {
        {W, reg::LCR, 0x80}, {W, reg::DLL, 12},   {W, reg::DLM, 0},    {W, reg::LCR, 0x03},
        {W, reg::IER, 0x00}, {R, reg::LSR, 0x60}, {W, reg::MCR, 0x00},
    };
    EXPECT_EQ(accesses(w.uart(COM2_BASE)), expected);
    EXPECT_EQ(w.ports.opened(), std::vector<int>{COM2_BASE});
}

// Unlike sendel's setup, this one reads neither LSR nor RBR, so a byte that came early survives
// and the first in_port returns it.
TEST(InitPort, RecvelUsesDivisor13AndKeepsAHeldByteAsTheFirstOne) {
    World w;
    sim::Sim8250& uart = w.uart();
    uart.arrive(0x22);
    Line line = w.line();
    receiver_link::init_port(line);
    const std::vector<Access> expected = {
        {W, reg::LCR, 0x80}, {W, reg::DLL, 13},   {W, reg::DLM, 0},
        {W, reg::LCR, 0x03}, {W, reg::IER, 0x00}, {W, reg::MCR, 0x00},
    };
    EXPECT_EQ(accesses(uart), expected);
    // 115200 / 13 is 8861.5, cut down to a whole number.
    EXPECT_EQ(uart.rate_bps(), 8861);
    int byte = -1;
    int error_code = 0;
    EXPECT_EQ(receiver_link::in_port(line, &byte, 10, &error_code), XFER_DONE);
    EXPECT_EQ(byte, 0x22);
}

// out_port's time limit is an equality test at an elapsed count of 3.  The
// start reading is taken before the CTS wait, at tick 0 here.
struct OutPortCase {
    const char* name;
    // The time is absolute on the simulated clock, not counted from the call to out_port.
    std::int64_t cts_on_ns;    // -1: on from the start
    std::int64_t thr_busy_ns;  // THRE reads clear until then
    int result;
    std::int32_t sent_at_tick;  // tick at which the byte went out (when sent)
};

class OutPortTiming : public ::testing::TestWithParam<OutPortCase> {};

// Sets up the line first, then arranges when CTS comes on and when THR falls free, and only then
// calls out_port. The result, the printed text and the tick of the byte together show which of the
// two waits ended the call.
TEST_P(OutPortTiming, SendsOrTimesOut) {
    const OutPortCase& c = GetParam();
    World w;
    sim::Sim8250& uart = w.uart();
    Line line = w.line();
    sender_link::init_port(line, 12);
    if (c.cts_on_ns >= 0) {
        uart.set_cts(false);
        w.clock.at(c.cts_on_ns, [&uart] { uart.set_cts(true); });
    }
    uart.keep_thr_busy_until(c.thr_busy_ns);
    // Marks the end of init_port's accesses, which the check of the CTS wait below must leave out.
    const std::size_t logged_before = uart.log().size();

    EXPECT_EQ(sender_link::out_port(line, 0x1A5), c.result);  // low 8 bits only

    const auto sent = first_line_byte(uart);
    if (c.result == XFER_DONE) {
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->value, 0xA5);
        EXPECT_EQ(sent->tick, c.sent_at_tick);
        EXPECT_EQ(w.sink.bytes, "");
    } else {
        EXPECT_FALSE(sent);
        EXPECT_EQ(w.sink.bytes, "\nCвязь с БК-0010 не работает !!!\n");
    }
    // Until CTS comes on, only MSR is read.
    for (std::size_t i = logged_before; i < uart.log().size(); ++i) {
        // With cts_on_ns at -1 no entry is earlier, so the check applies only to the cases that
        // start with CTS off.
        if (uart.log()[i].ns < c.cts_on_ns) {
            EXPECT_EQ(uart.log()[i].offset, reg::MSR);
        }
    }
    // The single 0 is the MCR write of init_port.
    EXPECT_EQ(uart.mcr_history(), Bytes{0});  // out_port never touches MCR
}

// The table walks round the equality test. CTS seen in tick 2 sends, and seen in tick 3 times out
// although THR is free. Seen in tick 4, the count has already passed 3 and cannot equal it again,
// so the call waits for THRE until tick 9 and still sends.
INSTANTIATE_TEST_SUITE_P(
    Table, OutPortTiming,
    ::testing::Values(OutPortCase{"CtsOnThrFree", -1, 0, XFER_DONE, 0},
                      OutPortCase{"CtsSeenAtTwo", World::tick_ns(3) - MS, 0, XFER_DONE, 2},
                      OutPortCase{"CtsSeenAtThree", World::tick_ns(3) + MS, 0, XFER_TIMEOUT, 0},
                      OutPortCase{"CtsSeenPastThreeWaitsForThreWithoutLimit",
                                  World::tick_ns(4) + MS, World::tick_ns(9), XFER_DONE, 9},
                      OutPortCase{"ThrBusyUntilTwo", -1, World::tick_ns(2) + MS, XFER_DONE, 2},
                      OutPortCase{"ThrBusyThroughThree", -1, World::tick_ns(5), XFER_TIMEOUT, 0}),
    CaseName());

TEST(OutPort, NextByteGoesIntoThrWhileThePreviousOneShiftsOut) {
    World w;
    sim::Sim8250& uart = w.uart();
    Line line = w.line();
    sender_link::init_port(line, 12);
    sim::BkReceiver bk;
    bk.sync_answer.reset();
    uart.attach(&bk);
    for (int b : {1, 2, 3}) {
        EXPECT_EQ(sender_link::out_port(line, b), XFER_DONE);
    }
    // At divisor 12, which is 9600 bit/s, a byte of 10 bits takes about 1.04 ms. Three bytes need
    // a little over 3 ms, so 10 ms lets the last one finish.
    w.clock.advance(10 * MS);
    EXPECT_EQ(bk.received, (Bytes{1, 2, 3}));
    EXPECT_EQ(uart.line_bytes(), (Bytes{1, 2, 3}));
}

// A tick clock that plays a list of readings, the last one for ever.
class ScriptedTicks : public TickClock {
  public:
    // The list must hold at least one reading, since size() - 1 would wrap round on an empty one.
    // The readings advance by calls and not by simulated time, so a test chooses exactly what each
    // poll sees.
    explicit ScriptedTicks(std::vector<std::int32_t> readings) : readings_(std::move(readings)) {}
    std::int32_t tick_clock() override {
        const std::int32_t r = readings_[std::min(next_, readings_.size() - 1)];
        ++next_;
        return r;
    }

  private:
    std::vector<std::int32_t> readings_;
    std::size_t next_ = 0;
};

// The start reading is 0 and the next is 10, so the first check already finds sendel's limit
// reached. The limit is tested before LSR is read, which is why a byte that is ready still loses
// to the time-out.
TEST(InPort, LimitReachedWhileAByteWaitsIsATimeOutAndTheByteStays) {
    World w;
    sim::Sim8250& uart = w.uart();
    ScriptedTicks ticks({0, 10});
    Line line(w.ports, ticks, w.out, w.note);
    sender_link::init_port(line, 12);
    uart.arrive(0x42);
    int byte = -1;
    EXPECT_EQ(sender_link::in_port(line, &byte), XFER_TIMEOUT);
    EXPECT_EQ(byte, -1);
    EXPECT_TRUE(uart.holds_byte());
    EXPECT_TRUE(uart.rts());
    EXPECT_EQ(w.sink.bytes, "\nПрием из БК не работает по времени\n");
    EXPECT_EQ(accesses(uart).back(), (Access{W, reg::MCR, bits::MCR_RTS}));  // no LSR read
}

// The start reading is 5 and all later ones are -100, an elapsed count of -105. Compared as a
// signed number it stays below the limit of 1, so only the byte landing 50 ms later ends the wait.
// An unsigned comparison would time out at once.
TEST(InPort, NegativeElapsedCountIsWithinTheLimit) {
    World w;
    sim::Sim8250& uart = w.uart();
    ScriptedTicks ticks({5, -100});
    Line line(w.ports, ticks, w.out, w.note);
    receiver_link::init_port(line);
    w.clock.after(50 * MS, [&uart] { uart.arrive(0x33); });
    int byte = -1;
    int error_code = 0;
    EXPECT_EQ(receiver_link::in_port(line, &byte, 1, &error_code), XFER_DONE);
    EXPECT_EQ(byte, 0x33);
}

// Both programs' receive waits on the simulated clock.
struct InPortCase {
    const char* name;
    bool recvel;  // recvel's variant (limit `limit`) or sendel's (10)
    int limit;
    std::int64_t arrive_ns;  // -1: no byte; 0: held before the call
    bool framing_error;
    bool overrun;  // a second byte lands before the first is taken
    int result;
    // What in_port itself writes to MCR, with init_port's own write taken off the front.
    std::vector<std::uint8_t> mcr_after_init;
};

class InPortWait : public ::testing::TestWithParam<InPortCase> {};

// One body serves both programs: the case picks the setup, the in_port variant and the time-out
// text. The byte starts at -1, so a result other than XFER_DONE must leave it untouched.
TEST_P(InPortWait, TakesTheByteOrReports) {
    const InPortCase& c = GetParam();
    World w;
    sim::Sim8250& uart = w.uart();
    Line line = w.line();
    if (c.recvel) {
        receiver_link::init_port(line);
    } else {
        sender_link::init_port(line, 12);
    }
    // With overrun set, the second byte lands with no read of RBR between the two, which is what
    // raises the overrun bit.
    const auto land = [&uart, &c] {
        uart.arrive(0x9C, c.framing_error);
        if (c.overrun) {
            uart.arrive(0x9D);
        }
    };
    if (c.arrive_ns == 0) {
        land();
    } else if (c.arrive_ns > 0) {
        w.clock.at(c.arrive_ns, land);
    }
    int byte = -1;
    int error_code = -1;
    const int result = c.recvel ? receiver_link::in_port(line, &byte, c.limit, &error_code)
                                : sender_link::in_port(line, &byte);
    EXPECT_EQ(result, c.result);
    Bytes mcr = uart.mcr_history();
    // This relies on init_port writing MCR exactly once.
    mcr.erase(mcr.begin());  // init_port's
    EXPECT_EQ(mcr, c.mcr_after_init);
    const std::string timeout_text =
        c.recvel ? "\nвремя приема прошло\n" : "\nПрием из БК не работает по времени\n";
    switch (result) {
        case XFER_DONE:
            EXPECT_EQ(byte, c.overrun ? 0x9D : 0x9C);
            EXPECT_EQ(w.sink.bytes, "");
            break;
        case XFER_TIMEOUT:
            EXPECT_EQ(byte, -1);
            EXPECT_EQ(w.sink.bytes, timeout_text);
            break;
        case XFER_LINE_ERROR:
            EXPECT_EQ(byte, -1);
            EXPECT_TRUE(uart.holds_byte());  // RBR is not read
            EXPECT_EQ(w.sink.bytes, "\nОшибка при приеме");
            break;
    }
    if (c.recvel) {
        // the LSR value of the last poll: DR and the error bits, THRE and TEMT
        const int expected = (result == XFER_TIMEOUT ? 0 : bits::LSR_DR) | bits::LSR_THRE |
                             bits::LSR_TEMT | (c.framing_error ? bits::LSR_FE : 0) |
                             (c.overrun ? bits::LSR_OE : 0);
        EXPECT_EQ(error_code, expected);
    }
}

// RTS is dropped only after a byte has been taken. A time-out or a line error returns with RTS
// still on.
const Bytes RTS_ON_OFF = {bits::MCR_RTS, 0};
const Bytes RTS_ON = {bits::MCR_RTS};

// The limit is reached when the elapsed count equals it. A byte 1 ms before tick 10 is seen at
// count 9 and taken, while one 1 ms after tick 50 comes too late for a limit of 50. For sendel the
// limit column is not passed on, its 10 being built in.
INSTANTIATE_TEST_SUITE_P(
    Table, InPortWait,
    ::testing::Values(
        InPortCase{"HeldBeforeTheCall", false, 10, 0, false, false, XFER_DONE, RTS_ON_OFF},
        InPortCase{"JustInsideTenTicks", false, 10, World::tick_ns(10) - MS, false, false,
                   XFER_DONE, RTS_ON_OFF},
        InPortCase{"SendelTimesOutAtTen", false, 10, -1, false, false, XFER_TIMEOUT, RTS_ON},
        InPortCase{"FramingError", false, 10, 30 * MS, true, false, XFER_LINE_ERROR, RTS_ON},
        InPortCase{"Overrun", false, 10, 30 * MS, false, true, XFER_LINE_ERROR, RTS_ON},
        InPortCase{"RecvelWithinFifty", true, 50, World::tick_ns(49) + MS, false, false, XFER_DONE,
                   RTS_ON_OFF},
        InPortCase{"RecvelTimesOutAtItsLimit", true, 50, World::tick_ns(50) + MS, false, false,
                   XFER_TIMEOUT, RTS_ON},
        InPortCase{"RecvelFramingErrorKeepsTheStatus", true, 10, MS, true, false, XFER_LINE_ERROR,
                   RTS_ON},
        InPortCase{"RecvelOverrun", true, 10, 0, false, true, XFER_LINE_ERROR, RTS_ON}),
    CaseName());

// Wherever the start reading falls within its tick, a wait that ends when
// the elapsed count reaches n lasts more than n - 1 and at most n periods.
class WaitLength : public ::testing::TestWithParam<std::int64_t> {};

// The parameter is how far into a tick the clock starts. From half a tick in, the tenth change of
// the count comes after about 9.5 periods, and from just before an edge after little more than 9.
TEST_P(WaitLength, LiesBetweenNMinusOneAndNTicks) {
    World w({sim::DEFAULT_ACCESS_NS, 1000, GetParam()});
    Line line = w.line();
    receiver_link::init_port(line);
    int byte = 0;
    int error_code = 0;
    const std::int64_t start = w.clock.now_ns();
    EXPECT_EQ(receiver_link::in_port(line, &byte, 10, &error_code), XFER_TIMEOUT);
    const std::int64_t lasted = w.clock.now_ns() - start;
    EXPECT_GT(lasted, World::tick_ns(9));
    // The 100 us leave room for the polling that goes on around the last tick edge.
    EXPECT_LE(lasted, World::tick_ns(10) + 100 * US);
}

// The last phase stops 200 us short of the edge, so that init_port's accesses do not carry the
// start reading into the next tick.
INSTANTIATE_TEST_SUITE_P(Phases, WaitLength,
                         ::testing::Values(0, World::tick_ns(1) / 2, World::tick_ns(1) - 200 * US));

// The clock starts three ticks before the day's count is full, so a limit of ten lies beyond
// midnight. A count that simply fell back to 0 would make the elapsed count negative, which is
// within the limit, and the wait would run on far past ten ticks.
TEST(InPort, WaitRunsOnAcrossMidnight) {
    World w({sim::DEFAULT_ACCESS_NS, TICKS_PER_DAY - 3, 0});
    Line line = w.line();
    sender_link::init_port(line, 12);
    int byte = 0;
    const std::int64_t start = w.clock.now_ns();
    EXPECT_EQ(sender_link::in_port(line, &byte), XFER_TIMEOUT);
    const std::int64_t lasted = w.clock.now_ns() - start;
    EXPECT_GT(lasted, World::tick_ns(9));
    EXPECT_LE(lasted, World::tick_ns(10) + 100 * US);
}

// Each wait of the exchange ends as soon as the line stops, whatever it
// waits for: a signal, or the device going away.  Nothing is printed,
// nothing is sent, and nothing reaches the UART after the stop.
struct StopCase {
    const char* name;
    const char* wait;  // "cts", "thre", "receive"; "overrun": receive, the stop
                       // coming with a byte that overran
    bool interrupted;  // else the line is lost
};

class StopInAWait : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopInAWait, EndsTheWaitAtOnce) {
    const StopCase& c = GetParam();
    constexpr std::int64_t STOP_NS = 2 * MS;  // well inside every limit
    World w;
    sim::Sim8250& uart = w.uart();
    Line line = w.line();
    ASSERT_EQ(sender_link::init_port(line, 12), XFER_DONE);
    const std::string_view wait = c.wait;
    if (wait == "cts") {
        uart.set_cts(false);
    } else if (wait == "thre") {
        uart.keep_thr_busy_until(World::tick_ns(100));
    } else if (wait == "overrun") {
        // Seen in the same LSR read as the stop: the stop wins, as in any
        // other wait, and no line error is reported.
        w.clock.at(STOP_NS, [&uart] {
            uart.arrive(0x9C);
            uart.arrive(0x9D);
        });
    }
    if (c.interrupted) {
        w.interrupt_at(STOP_NS, 15);
    } else {
        w.lose_line_at(STOP_NS, "/dev/ttyUSB0", EIO);
    }
    const std::size_t logged_before = uart.log().size();
    int byte = -1;
    const int result = wait == "receive" || wait == "overrun" ? sender_link::in_port(line, &byte)
                                                              : sender_link::out_port(line, 0x42);
    EXPECT_EQ(result, XFER_STOPPED);
    EXPECT_LT(w.clock.now_ns() - STOP_NS, 3 * sim::DEFAULT_ACCESS_NS);
    EXPECT_TRUE(line.stopped());
    EXPECT_EQ(byte, -1);
    EXPECT_EQ(w.sink.bytes, "");
    w.drain();
    EXPECT_TRUE(uart.line_bytes().empty());
    for (std::size_t i = logged_before; i < uart.log().size(); ++i) {
        EXPECT_LE(uart.log()[i].ns, STOP_NS + sim::DEFAULT_ACCESS_NS) << "an access after the stop";
    }
    if (c.interrupted) {
        EXPECT_EQ(line.problem(), nullptr);
        EXPECT_EQ(line.interruption(), 15);
    } else {
        ASSERT_NE(line.problem(), nullptr);
        EXPECT_EQ(line.problem()->fault, PortFault::lost);
        EXPECT_EQ(line.problem()->device, "/dev/ttyUSB0");
        EXPECT_EQ(line.problem()->os_error, EIO);
    }
    // Once stopped, every operation ends at once.
    EXPECT_EQ(sender_link::out_port(line, 0x43), XFER_STOPPED);
    EXPECT_EQ(sender_link::in_port(line, &byte), XFER_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(Table, StopInAWait,
                         ::testing::Values(StopCase{"SignalInTheCtsWait", "cts", true},
                                           StopCase{"SignalInTheThreWait", "thre", true},
                                           StopCase{"SignalInTheReceiveWait", "receive", true},
                                           StopCase{"SignalWithALineError", "overrun", true},
                                           StopCase{"LostInTheCtsWait", "cts", false},
                                           StopCase{"LostInTheThreWait", "thre", false},
                                           StopCase{"LostInTheReceiveWait", "receive", false}),
                         CaseName());

// A port that cannot be had stops the line at init_port's first write; the
// problem is the one the ports gave.
TEST(InitPort, APortThatCannotBeHadStopsTheLine) {
    struct NoPorts : Ports {
        Uart* open(int, PortProblem& problem) override {
            ++opens;
            problem = {PortFault::not_found, "/dev/ttyUSB9", ENOENT, 0, 0, {}, 0};
            return nullptr;
        }
        int opens = 0;
    } ports;
    World w;
    Line line(ports, w.tick_clock, w.out, w.note);
    EXPECT_EQ(sender_link::init_port(line, 12), XFER_STOPPED);
    ASSERT_NE(line.problem(), nullptr);
    EXPECT_EQ(line.problem()->fault, PortFault::not_found);
    EXPECT_EQ(line.problem()->device, "/dev/ttyUSB9");
    EXPECT_EQ(ports.opens, 1);  // tried once, not at every access
    EXPECT_EQ(w.sink.bytes, "");
}

}  // namespace
}  // namespace bklink::testing
