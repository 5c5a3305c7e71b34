// The emulated 8250 over a scripted device whose waits and errors behave as
// a Windows COM port's do (errors reported apart from the bytes, a fixed
// sleep, no input wait in place of a look, waits in whole milliseconds):
// what the Win32 backend relies on and only Wine shows otherwise.  The
// transmitter's time runs on a clock that only the waits move.
#include "emulated_uart.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "monotonic_ticks.hpp"
#include "set_clock.hpp"
#include "uart_setup.hpp"

namespace bklink {
namespace {

using testing::program_divisor;
using testing::SetClock;

const std::string DEVICE = "COM9";

// The waits of the Win32 backend, and of the tty backend (with a tick
// schedule), as their files have them.
constexpr WaitRule WIN32_WAITS{1000, 1000, false, 5000};
constexpr WaitRule TTY_WAITS{100, 2000, true, 20000};

class ScriptedDevice : public EmulatedUart {
  public:
    // With `ticks` over `clock`, the line keeps its time on that clock, and
    // each wait moves it on by what it asked (see the script).
    explicit ScriptedDevice(bool modem_lines, TickSchedule* ticks = nullptr,
                            SetClock* clock = nullptr, const WaitRule& rule = WIN32_WAITS)
        : EmulatedUart(DEVICE, rule, ticks), modem_lines_(modem_lines), clock_(clock) {}

    bool has_modem_lines() const override { return modem_lines_; }

    // --- the script ---
    std::uint8_t errors = 0;  // reported at the next look, then forgotten
    std::deque<std::uint8_t> input;
    bool cts = true;
    long reported_bps = 0;  // 0: the rate asked for
    TransmitLead lead;
    bool whole_ms = false;          // waits last whole milliseconds, as Windows' do
    long late_us = 0;               // and end this much later than asked
    std::deque<bool> sent_answers;  // what output_sent() says, in turn; then yes
    int sent_error = 0;             // output_sent() finds the line gone with it

    // --- what happened ---
    std::vector<bool> rts_changes;
    std::vector<long> rates_set;
    std::vector<long> rates_applied;
    int input_waits = 0;
    std::vector<long> sleeps_us;
    std::vector<std::int64_t> handed_us;  // the clock as each byte was handed over
    int sent_asked = 0;
    int receives = 0;

  private:
    std::uint8_t line_errors() override { return std::exchange(errors, 0); }
    bool receive(ReceivedByte& in) override {
        ++receives;
        if (input.empty()) {
            return false;
        }
        in.byte = input.front();
        input.pop_front();
        return true;
    }
    bool holds_input() const override { return false; }
    bool output_taken() override { return true; }
    bool output_sent() override {
        ++sent_asked;
        if (sent_error != 0) {
            lost(sent_error);
        }
        if (sent_answers.empty()) {
            return true;
        }
        const bool sent = sent_answers.front();
        sent_answers.pop_front();
        return sent;
    }
    TransmitLead transmit_lead() const override { return lead; }
    void transmit(std::uint8_t) override {
        handed_us.push_back(clock_ != nullptr ? clock_->us : 0);
    }
    long set_rate(long asked_bps) override {
        rates_set.push_back(asked_bps);
        return reported_bps != 0 ? reported_bps : asked_bps;
    }
    void rate_applied(long rate_bps) override { rates_applied.push_back(rate_bps); }
    void set_rts(bool on) override { rts_changes.push_back(on); }
    bool clear_to_send() override { return cts; }
    bool wait_input(long longest_us) override {
        ++input_waits;
        run_clock(longest_us);
        return !input.empty();
    }
    void sleep_us(long duration_us) override {
        sleeps_us.push_back(duration_us);
        run_clock(duration_us);
    }
    void run_clock(long asked_us) {
        if (clock_ != nullptr) {
            clock_->us += (whole_ms ? (asked_us + 999) / 1000 * 1000 : asked_us) + late_us;
        }
    }

    bool modem_lines_;
    SetClock* clock_;
};

// A device without modem lines whose line keeps its time on a clock of the
// test's, at the divisor programmed.
struct TimedLine {
    explicit TimedLine(int divisor, const WaitRule& rule = WIN32_WAITS)
        : uart(false, &ticks, &clock, rule) {
        program_divisor(uart, divisor);
    }

    SetClock clock;
    MonotonicTickSource ticks{clock};
    ScriptedDevice uart;
};

// out_port's register accesses for `count` bytes: CTS, LSR until THRE, THR.
void send_bytes(Uart& uart, int count) {
    for (int k = 0; k < count; ++k) {
        ASSERT_NE(uart.read(reg::MSR) & bits::MSR_CTS, 0);
        for (int looks = 0; (uart.read(reg::LSR) & bits::LSR_THRE) == 0; ++looks) {
            ASSERT_LT(looks, 100) << "byte " << k;
        }
        uart.write(reg::THR, static_cast<std::uint8_t>(k));
    }
}

// sendel's wait for TEMT: LSR until it shows.
void wait_for_temt(Uart& uart) {
    for (int looks = 0; (uart.read(reg::LSR) & bits::LSR_TEMT) == 0; ++looks) {
        ASSERT_LT(looks, 100);
    }
}

struct ErrorCase {
    const char* what;
    std::uint8_t reported;  // CE_OVERRUN or CE_RXOVER as OE, CE_FRAME as FE
    bool byte_waits;        // a byte is in RBR already
};

TEST(EmulatedUartErrors, ErrorsApartFromBytesShowAtTheNextLsrReadOnly) {
    const ErrorCase cases[] = {
        {"overrun", bits::LSR_OE, false},
        {"framing", bits::LSR_FE, false},
        {"both", bits::LSR_OE | bits::LSR_FE, false},
        {"overrun while a byte waits", bits::LSR_OE, true},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice uart(true);
        const std::uint8_t dr = c.byte_waits ? bits::LSR_DR : 0;
        if (c.byte_waits) {
            uart.input = {0x41};
            ASSERT_EQ(uart.read(reg::LSR) & 0x0F, bits::LSR_DR);
        }
        uart.errors = c.reported;
        EXPECT_EQ(uart.read(reg::LSR) & 0x0F, dr | c.reported);
        EXPECT_EQ(uart.read(reg::LSR) & 0x0F, dr);
    }
}

TEST(EmulatedUartModemLines, WithoutThemCtsIsOnAndRtsIsNeverDriven) {
    for (const bool modem_lines : {false, true}) {
        SCOPED_TRACE(modem_lines);
        ScriptedDevice uart(modem_lines);
        uart.cts = false;
        uart.write(reg::MCR, bits::MCR_RTS);
        uart.write(reg::MCR, 0);
        EXPECT_EQ(uart.read(reg::MSR) & bits::MSR_CTS, modem_lines ? 0 : bits::MSR_CTS);
        const std::vector<bool> driven =
            modem_lines ? std::vector<bool>{true, false} : std::vector<bool>{};
        EXPECT_EQ(uart.rts_changes, driven);
    }
}

struct RateCase {
    int divisor;
    long reported_bps;
    std::optional<PortFault> fault;
    std::vector<long> asked;  // of the device
};

// A divisor programmed twice is applied once.  A refused or off rate is
// not taken: it is the UART's problem, and nothing reaches the device
// after it.
TEST(EmulatedUartRate, ARefusedOrOffRateIsNotTakenAndStopsTheUart) {
    const RateCase cases[] = {
        {12, 0, std::nullopt, {9600}},
        {13, 9600, PortFault::rate_off, {8862}},
        {0, 0, PortFault::rate_refused, {}},
        {0xFFFC, 0, PortFault::rate_refused, {}},  // /38400: 1.76 bit/s
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.divisor);
        ScriptedDevice uart(true);
        uart.reported_bps = c.reported_bps;
        for (int attempt = 0; attempt < 2; ++attempt) {
            program_divisor(uart, c.divisor);
            const PortProblem* e = uart.problem();
            if (!c.fault) {
                EXPECT_EQ(e, nullptr);
                continue;
            }
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->fault, *c.fault);
            EXPECT_EQ(e->device, DEVICE);
        }
        EXPECT_EQ(uart.rates_set, c.asked);
        EXPECT_EQ(uart.rates_applied.size(), c.fault.has_value() ? 0U : 1U);
        if (c.fault) {
            uart.write(reg::MCR, bits::MCR_RTS);
            EXPECT_EQ(uart.read(reg::LCR), 0);
            EXPECT_TRUE(uart.rts_changes.empty());
        }
    }
}

TEST(EmulatedUartWaits, AFirstLookNeverWaitsAndTheStepStaysFixed) {
    ScriptedDevice uart(true);
    uart.write(reg::MCR, bits::MCR_RTS);
    for (int i = 0; i < 3; ++i) {
        uart.read(reg::LSR);
    }
    EXPECT_EQ(uart.input_waits, 2);
    uart.cts = false;
    for (int i = 0; i < 4; ++i) {
        uart.read(reg::MSR);
    }
    EXPECT_EQ(uart.sleeps_us, (std::vector<long>{1000, 1000, 1000}));
}

struct LineTimeCase {
    const char* what;
    const WaitRule& rule;
    int divisor;
    TransmitLead lead;
    bool whole_ms;
    long late_us;
    int most_waits;  // for the 40 bytes
};

// Bytes back to back at the line's rate, however the waits end: the line
// never idles, no byte is handed over more than the lead before THR frees,
// and TEMT shows when the last byte's character time has run out, so the
// rate does not drift.  A lead saves wake-ups; a wait that ends late within
// its margin costs the line nothing.
TEST(EmulatedUartLineTime, BytesGoBackToBackAtTheLinesRate) {
    const LineTimeCase cases[] = {
        {"9600, the chip's moment", TTY_WAITS, 12, {}, false, 0, 41},
        {"38400, the chip's moment", TTY_WAITS, 3, {}, false, 0, 41},
        {"110 bit/s: a byte outlasts waits of 20 ms", TTY_WAITS, 1047, {}, false, 0, 240},
        {"a pty at 9600: waits 1.5 ms late", TTY_WAITS, 12, {6000, 2000}, false, 1500, 11},
        {"Wine at 38400: whole ms, 3 ms late", WIN32_WAITS, 3, {8000, 4000}, true, 3000, 4},
    };
    constexpr int BYTES = 40;
    for (const LineTimeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TimedLine line(c.divisor, c.rule);
        line.uart.lead = c.lead;
        line.uart.whole_ms = c.whole_ms;
        line.uart.late_us = c.late_us;
        line.clock.us = 5'000'000;
        send_bytes(line.uart, BYTES);
        const int waits = line.uart.input_waits + static_cast<int>(line.uart.sleeps_us.size());
        wait_for_temt(line.uart);

        const double character_us = 1e7 / static_cast<double>(rate_for_divisor(c.divisor));
        const std::vector<std::int64_t>& handed = line.uart.handed_us;
        ASSERT_EQ(handed.size(), static_cast<std::size_t>(BYTES));
        const auto start_of = [&](int k) {
            return static_cast<double>(handed[0]) + k * character_us;
        };
        for (int k = 1; k < BYTES; ++k) {
            SCOPED_TRACE(k);
            const auto at = static_cast<double>(handed[static_cast<std::size_t>(k)]);
            EXPECT_GE(at, start_of(k - 1) - static_cast<double>(c.lead.early_us) - 1);
            EXPECT_LT(at, start_of(k));  // before the byte ahead of it has gone
        }
        const double temt_late_us = static_cast<double>(line.clock.us) - start_of(BYTES);
        EXPECT_GE(temt_late_us, -1);
        EXPECT_LE(temt_late_us, (c.whole_ms ? 1000 : 0) + c.late_us + 1);
        EXPECT_LE(waits, c.most_waits);
    }
}

// After a pause the line starts again at once: a late byte loses no time.
TEST(EmulatedUartLineTime, AByteOnAnIdleLineGoesAtOnce) {
    TimedLine line(12);
    send_bytes(line.uart, 1);
    line.clock.us += 50'000;
    const std::int64_t later = line.clock.us;
    send_bytes(line.uart, 2);
    EXPECT_EQ(line.uart.handed_us.at(1), later);
    EXPECT_EQ(line.uart.handed_us.at(2), later);  // THR frees as the second starts
    wait_for_temt(line.uart);
    EXPECT_EQ(line.clock.us, later + 2'083);  // two character times of 1041.7 us
}

// TEMT waits for the device after the line's time: it is asked only once
// the last byte's time is up, again while it says no, and not once more
// after it has said yes; a device that cannot say is a lost line.
TEST(EmulatedUartLineTime, TemtWaitsForTheDeviceAfterTheLinesTime) {
    {
        TimedLine line(12);
        line.uart.sent_answers = {false, false};
        send_bytes(line.uart, 3);
        EXPECT_EQ(line.uart.sent_asked, 0);
        wait_for_temt(line.uart);
        EXPECT_EQ(line.uart.sent_asked, 3);
        EXPECT_GE(line.clock.us, line.uart.handed_us[0] + 3 * 1'041);
        EXPECT_NE(line.uart.read(reg::LSR) & bits::LSR_TEMT, 0);
        EXPECT_EQ(line.uart.sent_asked, 3);
        EXPECT_EQ(line.uart.problem(), nullptr);
    }
    {
        TimedLine line(12);
        line.uart.sent_error = EIO;  // a flush that failed: the adapter was pulled
        send_bytes(line.uart, 1);
        for (int i = 0; i < 10 && line.uart.problem() == nullptr; ++i) {
            line.uart.read(reg::LSR);
        }
        ASSERT_NE(line.uart.problem(), nullptr);
        EXPECT_EQ(line.uart.problem()->fault, PortFault::lost);
        EXPECT_EQ(line.uart.problem()->os_error, EIO);
    }
}

// out_port reads LSR for THRE alone: while RTS is off the device's input
// is looked at no more than once a character time, and a byte that came
// meanwhile shows a character time on, or at the first look once RTS is
// on, as the next receive wait makes it.
TEST(EmulatedUartLineTime, InputIsLookedAtOnceACharacterTimeWhileRtsIsOff) {
    for (const bool rts : {false, true}) {
        SCOPED_TRACE(rts);
        TimedLine line(12);
        send_bytes(line.uart, 20);
        wait_for_temt(line.uart);
        EXPECT_LE(line.uart.receives, 2);
        line.uart.input = {0x55};
        line.uart.read(reg::MSR);
        EXPECT_EQ(line.uart.read(reg::LSR) & bits::LSR_DR, 0);  // looked at just now
        if (rts) {
            line.uart.write(reg::MCR, bits::MCR_RTS);
        } else {
            line.clock.us += 1'042;
            line.uart.read(reg::MSR);
        }
        EXPECT_NE(line.uart.read(reg::LSR) & bits::LSR_DR, 0);
        EXPECT_EQ(line.uart.read(reg::RBR), 0x55);
    }
}

}  // namespace
}  // namespace bklink
