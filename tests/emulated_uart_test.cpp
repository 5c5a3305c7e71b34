// The emulated 8250 over a scripted device whose waits and errors behave as
// a Windows COM port's do (errors reported apart from the bytes, a fixed
// sleep, no input wait in place of a look): what the Win32 backend relies
// on and only Wine shows otherwise.
#include "emulated_uart.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "uart_setup.hpp"

namespace bklink {
namespace {

using testing::program_divisor;

const std::string DEVICE = "COM9";

class ScriptedDevice : public EmulatedUart {
  public:
    explicit ScriptedDevice(bool modem_lines)
        : EmulatedUart(DEVICE, WaitRule{1000, 1000, false, 5000}), modem_lines_(modem_lines) {}

    bool has_modem_lines() const override { return modem_lines_; }

    // --- the script ---
    std::uint8_t errors = 0;  // reported at the next look, then forgotten
    std::deque<std::uint8_t> input;
    bool cts = true;
    long reported_bps = 0;  // 0: the rate asked for

    // --- what happened ---
    std::vector<bool> rts_changes;
    std::vector<long> rates_set;
    std::vector<long> rates_applied;
    int input_waits = 0;
    std::vector<long> sleeps_us;

  private:
    std::uint8_t line_errors() override { return std::exchange(errors, 0); }
    bool receive(ReceivedByte& in) override {
        if (input.empty()) {
            return false;
        }
        in.byte = input.front();
        input.pop_front();
        return true;
    }
    bool holds_input() const override { return false; }
    bool output_taken() override { return true; }
    bool output_sent() override { return true; }
    void transmit(std::uint8_t) override {}
    long set_rate(long asked_bps) override {
        rates_set.push_back(asked_bps);
        return reported_bps != 0 ? reported_bps : asked_bps;
    }
    void rate_applied(long rate_bps) override { rates_applied.push_back(rate_bps); }
    void set_rts(bool on) override { rts_changes.push_back(on); }
    bool clear_to_send() override { return cts; }
    bool wait_input(long /*longest_us*/) override {
        ++input_waits;
        return !input.empty();
    }
    void sleep_us(long duration_us) override { sleeps_us.push_back(duration_us); }

    bool modem_lines_;
};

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

}  // namespace
}  // namespace bklink
