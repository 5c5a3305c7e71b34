// The tty backend's register model and device mapping, over a fake of its
// system calls: what a pty cannot show (modem lines, error marks, overruns,
// rates, consoles, refusals, a device that goes away).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "interrupt.hpp"
#include "line.hpp"
#include "monotonic_ticks.hpp"
#include "port_error.hpp"
#include "set_clock.hpp"
#include "tick_clock.hpp"
#include "tty.hpp"
#include "tty_fake.hpp"
#include "uart_setup.hpp"
#include "world.hpp"

namespace bklink::tty {
namespace {

using bklink::testing::program_divisor;
using testing::FakeTty;

const std::string DEVICE = "/dev/ttyUSB0";

std::optional<PortError> open_error(FakeTty& sys, const std::string& device = DEVICE) {
    try {
        TtyUart uart(sys, device);
    } catch (const PortError& e) {
        return e;
    }
    return std::nullopt;
}

struct OpenCase {
    const char* what;
    std::function<void(FakeTty&)> script;
    PortFault fault;
    int os_error;
};

TEST(TtyOpen, RefusalsNameTheFaultAndLeaveNothingOpen) {
    const OpenCase cases[] = {
        {"missing", [](FakeTty& s) { s.devices.clear(); }, PortFault::not_found, ENOENT},
        {"stat denied", [](FakeTty& s) { s.stat_errors[DEVICE] = EACCES; }, PortFault::permission,
         EACCES},
        {"not a device", [](FakeTty& s) { s.devices[DEVICE].is_char_device = false; },
         PortFault::not_serial, ENOTTY},
        {"open denied", [](FakeTty& s) { s.open_error = EACCES; }, PortFault::permission, EACCES},
        {"open not permitted", [](FakeTty& s) { s.open_error = EPERM; }, PortFault::permission,
         EPERM},
        {"no hardware", [](FakeTty& s) { s.open_error = ENXIO; }, PortFault::not_found, ENXIO},
        {"held exclusively", [](FakeTty& s) { s.open_error = EBUSY; }, PortFault::busy, EBUSY},
        {"open fails otherwise", [](FakeTty& s) { s.open_error = EIO; }, PortFault::setup, EIO},
        {"not a terminal", [](FakeTty& s) { s.terminal_error = ENOTTY; }, PortFault::not_serial,
         ENOTTY},
        // /dev/ptmx: a terminal, but a new pty's master, which nobody reads.
        {"a pty's master", [](FakeTty& s) { s.pty_master = true; }, PortFault::not_serial, ENOTTY},
        {"locked by another", [](FakeTty& s) { s.exclusive_error = EBUSY; }, PortFault::busy,
         EBUSY},
        {"lock fails", [](FakeTty& s) { s.exclusive_error = ENOLCK; }, PortFault::setup, ENOLCK},
        {"raw mode refused", [](FakeTty& s) { s.raw_error = EINVAL; }, PortFault::setup, EINVAL},
        {"modem lines fail", [](FakeTty& s) { s.modem_error = EIO; }, PortFault::setup, EIO},
        {"the console",
         [](FakeTty& s) {
             s.consoles = "tty0 ttyS0\n";
             s.devices["/dev/ttyS0"] = s.devices[DEVICE];
         },
         PortFault::console, 0},
        {"a console whose name has a slash",
         [](FakeTty& s) {
             s.consoles = "usb!ttyX\n";
             s.devices["/dev/usb/ttyX"] = s.devices[DEVICE];
         },
         PortFault::console, 0},
        {"/dev/console's device", [](FakeTty& s) { s.devices["/dev/console"] = s.devices[DEVICE]; },
         PortFault::console, 0},
        // BKLINK_COM1=$(tty), and the terminal the program was started from.
        {"its own standard streams' terminal",
         [](FakeTty& s) {
             s.terminals = {DeviceId{true, 0x8803}, s.devices[DEVICE]};
         },
         PortFault::own_terminal, 0},
        {"its controlling terminal", [](FakeTty& s) { s.controlling_terminal = true; },
         PortFault::own_terminal, 0},
        {"open in another process",
         [](FakeTty& s) {
             s.files.process("812", "minicom", {"1:3", "188:0"});
         },
         PortFault::busy, 0},
        {"a live lock file",
         [](FakeTty& s) {
             s.files.process("812", "minicom", {});
             s.files.files["/var/lock/LCK..ttyUSB0"] = "       812\n";
         },
         PortFault::busy, 0},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTty sys;
        c.script(sys);
        const std::size_t locks = sys.files.files.count("/var/lock/LCK..ttyUSB0");
        const std::optional<PortError> e = open_error(sys);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->fault, c.fault);
        EXPECT_EQ(e->device, DEVICE);
        EXPECT_EQ(e->os_error, c.os_error);
        EXPECT_EQ(sys.closes, sys.opens);
        const bool held = c.fault == PortFault::busy && c.os_error == 0;
        if (c.fault == PortFault::console || held) {
            EXPECT_EQ(sys.opens, 0);  // not even opened
        }
        if (held) {  // the holder named
            EXPECT_EQ(e->holder.pid, 812);
            EXPECT_EQ(e->holder.program, "minicom");
        }
        EXPECT_EQ(sys.files.files.count("/var/lock/LCK..ttyUSB0"), locks)
            << "a lock file left behind, or another's taken away";
    }
}

// While it is open the UART holds a lock file of its own, under the
// device's own name, in the form the others write; a stale one is taken
// over; no lock folder, or none of this user's, leaves the lock out.  A pty
// is held by its far end: neither its holders nor a lock stand in its way,
// and it gets no lock.
TEST(TtyOpen, TheDeviceIsLockedWhileOpenAndOnlyAPtyMayBeSharedAsItIs) {
    {
        FakeTty sys;
        sys.devices["/dev/serial/by-id/usb-FTDI"] = sys.devices[DEVICE];
        sys.files.links["/dev/serial/by-id/usb-FTDI"] = DEVICE;
        sys.files.files["/var/lock/LCK..ttyUSB0"] = "     31337\n";  // its process is gone
        {
            const TtyUart uart(sys, "/dev/serial/by-id/usb-FTDI");
            EXPECT_EQ(sys.files.files["/var/lock/LCK..ttyUSB0"], "      4242\n");
        }
        EXPECT_EQ(sys.files.files.count("/var/lock/LCK..ttyUSB0"), 0U);
    }
    for (const int error : {ENOENT, EACCES, EROFS}) {
        FakeTty sys;
        sys.files.create_error = error;
        EXPECT_FALSE(open_error(sys).has_value()) << error;
    }
    FakeTty sys;
    sys.devices["/dev/pts/3"] = DeviceId{true, 0x8803};
    sys.files.rdevs["/dev/pts/3"] = "136:3";
    sys.files.process("812", "bk0010sim", {"136:3"});
    // The program's own terminal is pts 3 of another devpts instance (the
    // host's, where this one is a container's or a guard's).
    constexpr std::uint64_t HOST_DEVPTS = 0x1A;
    sys.terminals = {DeviceId{true, 0x8803, HOST_DEVPTS}};
    sys.files.files["/var/lock/LCK..3"] = "812\n";
    {
        const TtyUart uart(sys, "/dev/pts/3");
        EXPECT_EQ(sys.files.files["/var/lock/LCK..3"], "812\n");
    }
    EXPECT_EQ(sys.files.files.count("/var/lock/LCK..3"), 1U);
}

TEST(TtyOpen, OtherConsolesDoNotStandInTheWay) {
    FakeTty sys;
    sys.consoles = "tty0 ttyS0\n";
    sys.devices["/dev/ttyS0"] = DeviceId{true, 0x0440};
    EXPECT_FALSE(open_error(sys).has_value());
}

TEST(TtyOpen, DtrAndRtsGoDownAtOnceAndTheDeviceClosesWithTheUart) {
    FakeTty sys;
    {
        TtyUart uart(sys, DEVICE);
        ASSERT_EQ(sys.line_changes.size(), 1U);
        EXPECT_EQ(sys.line_changes[0], std::make_pair(lines::DTR | lines::RTS, false));
        EXPECT_EQ(uart.read(reg::MCR), 0);
        EXPECT_EQ(sys.closes, 0);
    }
    EXPECT_EQ(sys.closes, 1);
}

struct RateCase {
    int divisor;
    std::function<long(long)> applied;
    int rate_error;
    std::optional<PortFault> fault;
    long asked_bps;
    long got_bps;
};

TEST(TtyRate, TheDivisorBecomesTheRateReadBackWithinTwoPercent) {
    const auto exact = [](long asked) { return asked; };
    const auto clamps_to_9600 = [](long) { return 9600L; };
    const auto fast_by = [](double factor) {
        return
            [factor](long asked) { return static_cast<long>(static_cast<double>(asked) * factor); };
    };
    const RateCase cases[] = {
        {12, exact, 0, std::nullopt, 9600, 9600},
        {13, exact, 0, std::nullopt, 8862, 8862},  // recvel's line: not a B constant
        {1047, exact, 0, std::nullopt, 110, 110},
        {1, exact, 0, std::nullopt, 115200, 115200},
        {13, fast_by(1.019), 0, std::nullopt, 8862, 9030},
        {13, fast_by(1.021), 0, PortFault::rate_off, 8862, 9048},
        {13, fast_by(0.979), 0, PortFault::rate_off, 8862, 8675},
        {13, clamps_to_9600, 0, PortFault::rate_off, 8862, 9600},
        {13, exact, EINVAL, PortFault::rate_refused, 8862, 0},
        {0, exact, 0, PortFault::rate_refused, 0, 0},
        {0xFFFC, exact, 0, PortFault::rate_refused, 2, 0},  // /38400: 1.76 bit/s
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.divisor);
        FakeTty sys;
        sys.applied_rate = c.applied;
        sys.rate_error = c.rate_error;
        TtyUart uart(sys, DEVICE);
        program_divisor(uart, c.divisor);
        const PortProblem* e = uart.problem();
        if (!c.fault) {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(sys.rates_set, std::vector<long>{c.asked_bps});
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fault, *c.fault);
        EXPECT_EQ(e->device, DEVICE);
        EXPECT_EQ(e->rate_asked, c.asked_bps);
        EXPECT_EQ(e->rate_got, c.got_bps);
        EXPECT_EQ(e->os_error, c.rate_error);
    }
}

TEST(TtyRate, OnlyANewDivisorReprogramsTheLine) {
    FakeTty sys;
    TtyUart uart(sys, DEVICE);
    program_divisor(uart, 12);
    program_divisor(uart, 12);
    uart.write(reg::LCR, bits::LCR_8N1);
    program_divisor(uart, 6);
    EXPECT_EQ(sys.rates_set, (std::vector<long>{9600, 19200}));
    // With DLAB set, offsets 0 and 1 are the latch, not THR and IER.
    uart.write(reg::LCR, bits::LCR_DLAB);
    EXPECT_EQ(uart.read(reg::DLL), 6);
    EXPECT_EQ(uart.read(reg::DLM), 0);
    EXPECT_TRUE(sys.sent.empty());
}

// On a USB adapter each change of a modem line is a request to the adapter:
// MCR writes that leave RTS as it is (DTR, a wait raised again after a
// time-out) make none.
TEST(TtyModemLines, McrDrivesRtsOnlyWhereItChangesAndMsrShowsCts) {
    FakeTty sys;
    TtyUart uart(sys, DEVICE);
    sys.line_changes.clear();
    uart.write(reg::MCR, 0);  // init_port
    uart.write(reg::MCR, bits::MCR_RTS);
    uart.write(reg::MCR, bits::MCR_RTS);  // the same byte awaited again after a time-out
    uart.write(reg::MCR, bits::MCR_RTS | bits::MCR_DTR);
    uart.write(reg::MCR, 0);
    uart.write(reg::MCR, bits::MCR_DTR);
    uart.write(reg::MCR, bits::MCR_RTS);
    const std::vector<std::pair<unsigned, bool>> expected = {
        {lines::RTS, false}, {lines::RTS, true}, {lines::RTS, false}, {lines::RTS, true}};
    EXPECT_EQ(sys.line_changes, expected);
    sys.cts = false;
    EXPECT_EQ(uart.read(reg::MSR) & bits::MSR_CTS, 0);
    sys.cts = true;
    EXPECT_NE(uart.read(reg::MSR) & bits::MSR_CTS, 0);
}

// The CTS look before each byte: where the driver counts CTS changes, CTS is
// asked of the adapter only once the count has moved since it was asked
// last, and every look still shows CTS as it is at that look.
struct CtsLookCase {
    const char* what;
    std::vector<bool> between;  // CTS set to each in turn before the second look
    bool second;                // what the second look shows
};

TEST(TtyModemLines, CountedCtsChangesAreAskedForOnlyOnceTheCountMoves) {
    const CtsLookCase cases[] = {
        {"no change", {}, true},
        {"off", {false}, false},
        {"off and on again", {false, true}, true},
        {"off, on and off again", {false, true, false}, false},
        {"off and on twice", {false, true, false, true}, true},
    };
    for (const CtsLookCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTty sys;
        sys.counts_cts = true;
        TtyUart uart(sys, DEVICE);
        const auto cts = [&uart] { return (uart.read(reg::MSR) & bits::MSR_CTS) != 0; };
        EXPECT_TRUE(cts());
        const int asked = sys.modem_status_calls;
        for (int i = 0; i < 100; ++i) {
            uart.read(reg::LSR);  // out_port's THRE look between the CTS looks
            ASSERT_TRUE(cts());
        }
        EXPECT_EQ(sys.modem_status_calls, asked);  // not one request for 100 bytes
        for (const bool on : c.between) {
            sys.set_cts(on);
        }
        EXPECT_EQ(cts(), c.second);
        EXPECT_EQ(sys.modem_status_calls, asked + (c.between.empty() ? 0 : 1));
        // Whatever came between, a CTS that goes off now is seen off.
        sys.set_cts(!c.second);
        EXPECT_EQ(cts(), !c.second);
        sys.set_cts(false);
        EXPECT_FALSE(cts());
    }
}

// A change that comes just after the adapter answered, before the look has
// ended: the look shows the answer, the next one the change.
TEST(TtyModemLines, ACtsChangeRightAfterTheAnswerShowsAtTheNextLook) {
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first);
        FakeTty sys;
        sys.counts_cts = true;
        sys.cts = first;
        TtyUart uart(sys, DEVICE);
        bool changed = false;
        sys.after_modem_status = [&] {
            if (!changed) {
                changed = true;
                sys.set_cts(!first);
            }
        };
        EXPECT_EQ((uart.read(reg::MSR) & bits::MSR_CTS) != 0, first);
        uart.read(reg::LSR);
        EXPECT_EQ((uart.read(reg::MSR) & bits::MSR_CTS) != 0, !first);
    }
}

TEST(TtyModemLines, WithoutACountEveryLookAsksAndAFailingCountFallsBackOrLosesTheLine) {
    {
        FakeTty sys;  // an 8250: TIOCMGET is a register read
        TtyUart uart(sys, DEVICE);
        const int asked = sys.modem_status_calls;
        for (int i = 0; i < 5; ++i) {
            uart.read(reg::MSR);
            uart.read(reg::LSR);
        }
        EXPECT_EQ(sys.modem_status_calls, asked + 5);
    }
    {
        FakeTty sys;
        sys.counts_cts = true;
        TtyUart uart(sys, DEVICE);
        uart.read(reg::MSR);
        sys.cts_count_error = EINVAL;
        sys.cts = false;  // uncounted: only asking shows it
        uart.read(reg::LSR);
        EXPECT_EQ(uart.read(reg::MSR) & bits::MSR_CTS, 0);
        const int asked = sys.modem_status_calls;
        sys.cts_count_error = 0;
        uart.read(reg::LSR);
        uart.read(reg::MSR);
        EXPECT_EQ(sys.modem_status_calls, asked + 1);  // the count is not trusted again
    }
    {
        FakeTty sys;
        sys.counts_cts = true;
        TtyUart uart(sys, DEVICE);
        uart.read(reg::MSR);
        sys.cts_count_error = EIO;
        uart.read(reg::LSR);
        uart.read(reg::MSR);
        ASSERT_NE(uart.problem(), nullptr);
        EXPECT_EQ(uart.problem()->fault, PortFault::lost);
    }
}

TEST(TtyModemLines, WithoutModemLinesCtsIsOnAndMcrOnlyReadsBack) {
    for (const int error : {ENOTTY, EINVAL}) {
        FakeTty sys;
        sys.modem_error = error;
        sys.cts = false;
        TtyUart uart(sys, DEVICE);
        EXPECT_FALSE(uart.has_modem_lines());
        uart.write(reg::MCR, bits::MCR_RTS);
        EXPECT_EQ(uart.read(reg::MCR), bits::MCR_RTS);
        EXPECT_EQ(uart.read(reg::MSR), bits::MSR_CTS);
        EXPECT_TRUE(sys.line_changes.empty());
    }
}

// An 8250's receive FIFO trigger: 1 byte while the UART is open, the one
// before put back when it closes, however the run ended.
struct TriggerCase {
    const char* what;
    std::function<void(FakeTty&)> script;
    std::vector<int> set;  // what was written, opening and closing
};

TEST(TtyRxTrigger, OneByteWhileOpenAndTheOldOneBackAfterwards) {
    const TriggerCase cases[] = {
        {"the 8250's default", [](FakeTty&) {}, {1, 8}},
        {"14 bytes", [](FakeTty& s) { s.rx_trigger_bytes = 14; }, {1, 14}},
        {"1 already", [](FakeTty& s) { s.rx_trigger_bytes = 1; }, {}},
        {"no trigger (a USB adapter, a pty)", [](FakeTty& s) { s.rx_trigger_error = ENOENT; }, {}},
        {"not ours to set", [](FakeTty& s) { s.set_rx_trigger_error = EACCES; }, {}},
        {"no FIFO", [](FakeTty& s) { s.set_rx_trigger_error = EINVAL; }, {}},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTty sys;
        c.script(sys);
        {
            TtyUart uart(sys, DEVICE);
            EXPECT_EQ(sys.rx_triggers_set.size(), c.set.empty() ? 0U : 1U);
            program_divisor(uart, 13);
        }
        EXPECT_EQ(sys.rx_triggers_set, c.set);
    }
}

TEST(TtyRxTrigger, TheOldOneComesBackAfterALostLineARefusedRateOrAnInterruption) {
    const std::function<void(TtyUart&, FakeTty&)> endings[] = {
        [](TtyUart& uart, FakeTty& s) {
            s.gone_error = EIO;
            uart.read(reg::LSR);
            EXPECT_NE(uart.problem(), nullptr);
            s.gone_error = 0;  // the trigger is the driver's, not the device's
        },
        [](TtyUart& uart, FakeTty& s) {
            s.rate_error = EINVAL;
            program_divisor(uart, 13);
            EXPECT_NE(uart.problem(), nullptr);
        },
    };
    for (const auto& ending : endings) {
        FakeTty sys;
        {
            TtyUart uart(sys, DEVICE);
            ending(uart, sys);
        }
        EXPECT_EQ(sys.rx_triggers_set, (std::vector<int>{1, 8}));
    }
    // A refusal while opening leaves the trigger untouched.
    FakeTty refused;
    refused.raw_error = EINVAL;
    EXPECT_TRUE(open_error(refused).has_value());
    EXPECT_TRUE(refused.rx_triggers_set.empty());
}

// What the link code sees byte by byte: LSR, then RBR once DR is up.
struct Received {
    std::uint8_t lsr_errors;
    std::uint8_t byte;
    bool operator==(const Received& o) const {
        return lsr_errors == o.lsr_errors && byte == o.byte;
    }
};

std::vector<Received> receive_all(Uart& uart, std::size_t count) {
    std::vector<Received> got;
    while (got.size() < count) {
        const std::uint8_t lsr = uart.read(reg::LSR);
        if ((lsr & bits::LSR_DR) == 0) {
            ADD_FAILURE() << "no byte after " << got.size();
            break;
        }
        got.push_back(
            {static_cast<std::uint8_t>(lsr & (bits::LSR_OE | bits::LSR_FE)), uart.read(reg::RBR)});
    }
    return got;
}

TEST(TtyReceive, ErrorMarksBecomeFeOnTheirByte) {
    FakeTty sys;
    TtyUart uart(sys, DEVICE);
    // 'A', a received 0xFF, 0x55 with a framing error, a break, 0xFF then
    // a byte that is no mark, 'B'.  The framing mark arrives split over
    // two reads.
    sys.input = {{0x41, 0xFF, 0xFF, 0xFF}, {0x00, 0x55, 0xFF, 0x00, 0x00, 0xFF, 0x7E, 0x42}};
    const std::vector<Received> expected = {
        {0, 0x41}, {0, 0xFF}, {bits::LSR_FE, 0x55}, {bits::LSR_FE, 0x00}, {0, 0xFF},
        {0, 0x7E}, {0, 0x42},
    };
    EXPECT_EQ(receive_all(uart, expected.size()), expected);
    EXPECT_EQ(uart.read(reg::LSR) & bits::LSR_DR, 0);
}

TEST(TtyReceive, ReadingLsrClearsFeAndOeAndTheByteStaysUntilRbrIsRead) {
    FakeTty sys;
    TtyUart uart(sys, DEVICE);
    sys.input = {{0xFF, 0x00, 0x31}};
    sys.overruns = 3;  // bytes lost since the port was opened
    EXPECT_EQ(uart.read(reg::LSR) & 0x0F, bits::LSR_DR | bits::LSR_OE | bits::LSR_FE);
    EXPECT_EQ(uart.read(reg::LSR) & 0x0F, bits::LSR_DR);
    EXPECT_EQ(uart.read(reg::RBR), 0x31);
    EXPECT_EQ(uart.read(reg::LSR) & bits::LSR_DR, 0);
}

// An overrun shows on the first byte latched after the driver's count went
// up, and only there: not on the bytes after it, not for a count from
// before the port was opened, nor where the driver counts nothing.
TEST(TtyReceive, AnOverrunShowsOnceWhereTheCountWentUp) {
    {
        FakeTty sys;
        TtyUart uart(sys, DEVICE);
        sys.input = {{0x01, 0x02}};
        sys.overruns = 2;
        EXPECT_EQ(receive_all(uart, 2), (std::vector<Received>{{bits::LSR_OE, 0x01}, {0, 0x02}}));
    }
    {
        FakeTty sys;
        sys.overruns = 40;
        TtyUart uart(sys, DEVICE);
        sys.input = {{0x01, 0x02}};
        EXPECT_EQ(receive_all(uart, 2), (std::vector<Received>{{0, 0x01}, {0, 0x02}}));
    }
    {
        FakeTty sys;
        sys.overrun_error = EINVAL;
        TtyUart uart(sys, DEVICE);
        sys.input = {{0x01}};
        sys.overruns = 1;
        EXPECT_EQ(receive_all(uart, 1), (std::vector<Received>{{0, 0x01}}));
    }
}

TEST(TtyTransmit, ThreWaitsForTheHostQueueAndForADeviceThatWasFull) {
    FakeTty sys;
    TtyUart uart(sys, DEVICE);
    const std::uint8_t empty = bits::LSR_THRE | bits::LSR_TEMT;
    EXPECT_EQ(uart.read(reg::LSR) & empty, empty);

    sys.output_queued = 1;
    uart.write(reg::THR, 0x10);
    EXPECT_EQ(uart.read(reg::LSR) & empty, 0);
    sys.output_queued = 0;
    EXPECT_EQ(uart.read(reg::LSR) & empty, empty);

    // A device with room for one more byte: the next waits in THR, not in
    // the write, and goes once there is room.
    sys.room = 1;
    uart.write(reg::THR, 0x11);
    uart.write(reg::THR, 0x12);
    EXPECT_EQ(uart.read(reg::LSR) & empty, 0);
    sys.room = SIZE_MAX;
    EXPECT_EQ(uart.read(reg::LSR) & empty, empty);
    EXPECT_EQ(sys.sent, (std::vector<std::uint8_t>{0x10, 0x11, 0x12}));
    EXPECT_EQ(sys.output_waits, 0);
}

// A pty whose far end reads at the line rate fills up: the byte must wait
// in the write, however long, and never be left for the link to time out.
TEST(TtyTransmit, WithoutModemLinesAFullDeviceHoldsTheWriteUntilItTakesTheByte) {
    for (const int nothing_yet : {ETIMEDOUT, EINTR}) {  // EINTR with no signal noted
        SCOPED_TRACE(nothing_yet);
        FakeTty sys;
        sys.modem_error = ENOTTY;
        TtyUart uart(sys, DEVICE);
        uart.write(reg::THR, 0x30);
        sys.room = 0;
        sys.output_wait_error = nothing_yet;
        int waits_left = 5;
        sys.on_wait = [&] {
            if (--waits_left == 0) {
                sys.room = 1;
            }
        };
        uart.write(reg::THR, 0x31);
        EXPECT_EQ(sys.sent, (std::vector<std::uint8_t>{0x30, 0x31}));
        EXPECT_EQ(sys.output_waits, 5);
        EXPECT_EQ(sys.writes, 3);  // one for 0x30, one that found no room, one after the waits
        const std::uint8_t empty = bits::LSR_THRE | bits::LSR_TEMT;
        EXPECT_EQ(uart.read(reg::LSR) & empty, empty);
    }
}

TEST(TtyWaits, OnlyARepeatedUnchangedReadWaitsAndTheWaitEndsOnAChange) {
    FakeTty sys;
    TtyUart uart(sys, DEVICE);

    // The receive loop: the first LSR read answers at once; repeating it
    // waits for input, and the byte that comes during a wait is there.
    EXPECT_EQ(uart.read(reg::LSR) & bits::LSR_DR, 0);
    EXPECT_EQ(sys.input_waits, 0);
    int waits_left = 3;
    sys.on_wait = [&] {
        if (--waits_left == 0) {
            sys.input = {{0x5A}};
        }
    };
    std::uint8_t lsr = 0;
    for (int reads = 0; reads < 10 && (lsr & bits::LSR_DR) == 0; ++reads) {
        lsr = uart.read(reg::LSR);
    }
    EXPECT_NE(lsr & bits::LSR_DR, 0);
    EXPECT_EQ(sys.input_waits, 3);
    EXPECT_TRUE(sys.sleeps_us.empty());

    // The CTS loop: the same, with sleeps that grow, so that a long wait
    // costs little, but each one far under a tick, so that the link's
    // waits, counted in ticks, see CTS come within a tenth of one.
    sys.cts = false;
    waits_left = 8;
    sys.on_wait = [&] {
        if (--waits_left == 0) {
            sys.cts = true;
        }
    };
    std::uint8_t msr = 0;
    for (int reads = 0; reads < 20 && (msr & bits::MSR_CTS) == 0; ++reads) {
        msr = uart.read(reg::MSR);
    }
    EXPECT_NE(msr & bits::MSR_CTS, 0);
    ASSERT_EQ(sys.sleeps_us.size(), 8U);
    EXPECT_TRUE(std::is_sorted(sys.sleeps_us.begin(), sys.sleeps_us.end()));
    EXPECT_LT(sys.sleeps_us.front(), sys.sleeps_us.back());
    EXPECT_GT(sys.sleeps_us.front(), 0);
    EXPECT_LE(sys.sleeps_us.back(), ticks_to_ns(1) / 1000 / 10);

    // Reads of other registers between do not wait.
    sys.sleeps_us.clear();
    sys.cts = false;
    for (int i = 0; i < 3; ++i) {
        uart.read(reg::MSR);
        uart.read(reg::LCR);
    }
    EXPECT_TRUE(sys.sleeps_us.empty());
}

// The programs' tick schedule, as a test sets it.
class SetSchedule : public TickSchedule {
  public:
    std::int64_t us_to_next_tick() override { return us; }
    std::int64_t now_us() override { return 0; }
    std::int64_t us = 0;
};

TEST(TtyWaits, NoWaitLastsPastTheNextTickStart) {
    struct Case {
        std::int64_t to_tick_us;
        long input_wait_us;  // what poll() is asked for
    };
    const Case cases[] = {{54'000, 20'000}, {20'000, 20'000}, {3'500, 3'500}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to_tick_us);
        FakeTty sys;
        SetSchedule ticks;
        ticks.us = c.to_tick_us;
        TtyUart uart(sys, DEVICE, &ticks);
        uart.write(reg::MCR, bits::MCR_RTS);  // a receive wait
        uart.read(reg::LSR);
        uart.read(reg::LSR);
        EXPECT_EQ(sys.input_waits_us, (std::vector<long>{c.input_wait_us, c.input_wait_us}));
        sys.cts = false;  // the CTS wait's steps grow, but not past the tick
        for (int i = 0; i < 8; ++i) {
            uart.read(reg::MSR);
        }
        ASSERT_FALSE(sys.sleeps_us.empty());
        for (const long us : sys.sleeps_us) {
            EXPECT_LE(us, c.to_tick_us);
        }
    }
    // Without the schedule: 5 ms, well within a tick.
    FakeTty sys;
    TtyUart uart(sys, DEVICE);
    uart.write(reg::MCR, bits::MCR_RTS);
    uart.read(reg::LSR);
    EXPECT_EQ(sys.input_waits_us, std::vector<long>{5'000});
}

// The link on the fake, as the programs run it: the host's tick source
// over a simulated clock that only the backend's waits move, which the
// line's time runs on too.
struct LinkOnFake {
    explicit LinkOnFake(bool modem_lines = true) : sys(fake_on(host, modem_lines)) {}

    static FakeTty fake_on(bklink::testing::SetClock& clock, bool modem_lines) {
        FakeTty fake;
        fake.clock_us = &clock.us;
        fake.modem_error = modem_lines ? 0 : ENOTTY;
        return fake;
    }

    bklink::testing::SetClock host;
    MonotonicTickSource source{host};  // tick 0 starts at host.us 0
    BiosTickClock clock{source};
    FakeTty sys;
    TtyUart uart{sys, DEVICE, &source};
    bklink::testing::OnePort ports{uart};
    bklink::testing::StringSink nothing;
    Console out{nothing, Encoding::utf8, Buffering::immediate};
    bklink::testing::NoteByHand never;
    Line line{ports, clock, out, never};
};

// Every time-out of the link on the simulated clock, with the host's tick
// source over it: the clock moves only by the waits that the backend asks
// for, and each time-out must end as the tick that ends it starts.
TEST(TtyWaits, EveryTimeOutEndsAsItsTickStarts) {
    struct Case {
        const char* what;
        std::int64_t start_us;  // into tick 0 when the operation starts
        std::int32_t last_tick;
        std::function<int(Line&)> operation;
        bool modem_lines_full;  // THRE held clear: out_port's time-out
    };
    const Case cases[] = {
        {"recvel's data byte", 0, 10,
         [](Line& l) {
             int byte = 0;
             int status = 0;
             return receiver_link::in_port(l, &byte, RECVEL_DATA_TIMEOUT_TICKS, &status);
         },
         false},
        {"recvel's header byte, mid-tick", 31'337, 50,
         [](Line& l) {
             int byte = 0;
             int status = 0;
             return receiver_link::in_port(l, &byte, RECVEL_HEADER_TIMEOUT_TICKS, &status);
         },
         false},
        {"sendel's sync answer", 54'000, 10,
         [](Line& l) {
             int byte = 0;
             return sender_link::in_port(l, &byte);
         },
         false},
        {"sendel's byte with THR held", 12'345, 3,
         [](Line& l) {
             sender_link::out_port(l, 0x41);  // from then on THRE stays clear
             return sender_link::out_port(l, 0x42);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkOnFake rig;
        if (c.modem_lines_full) {
            rig.sys.output_queued = 1;  // the queue never drains
        }
        Line& line = rig.line;
        rig.host.us += c.start_us;
        EXPECT_EQ(c.operation(line), XFER_TIMEOUT);
        const std::int64_t tick_start_us =
            (ticks_to_ns(c.last_tick) + 999) / 1000;  // its first whole microsecond
        EXPECT_GE(rig.host.us, tick_start_us);
        EXPECT_LT(rig.host.us - tick_start_us, 1000)
            << "late by " << rig.host.us - tick_start_us << " us";
    }
}

// sendel's bytes as out_port hands them over at 9600 bit/s, on the line's
// time: a pty gets a few bytes a wake-up (THRE up to 6 ms early), with no
// look at its input or its queue between; a serial port gets each byte
// once the one before it has started, the chip's moment, and its queue is
// asked.  Neither is ever idle.
TEST(TtyLineTime, APtyTakesAFewBytesAWakeUpAndAPortOneAtTheChipsMoment) {
    constexpr int BYTES = 60;
    constexpr double CHARACTER_US = 1e7 / 9600;
    for (const bool modem_lines : {false, true}) {
        SCOPED_TRACE(modem_lines);
        LinkOnFake rig(modem_lines);
        Line& line = rig.line;
        ASSERT_EQ(sender_link::init_port(line, 12), XFER_DONE);
        const int reads = rig.sys.reads;
        const int queue_calls = rig.sys.output_queue_calls;
        for (int k = 0; k < BYTES; ++k) {
            ASSERT_EQ(sender_link::out_port(line, k), XFER_DONE);
        }
        const int waits = rig.sys.input_waits + static_cast<int>(rig.sys.sleeps_us.size());
        const std::vector<std::int64_t>& at = rig.sys.sent_at_us;
        ASSERT_EQ(at.size(), static_cast<std::size_t>(BYTES));
        for (int k = 1; k < BYTES; ++k) {
            SCOPED_TRACE(k);
            const double due_us = static_cast<double>(at[0]) + (k - 1) * CHARACTER_US;
            const auto handed_us = static_cast<double>(at[static_cast<std::size_t>(k)]);
            EXPECT_GE(handed_us, due_us - (modem_lines ? 1 : 6001));
            EXPECT_LT(handed_us, due_us + CHARACTER_US);
        }
        if (modem_lines) {
            EXPECT_GE(rig.sys.output_queue_calls - queue_calls, BYTES - 1);
        } else {
            EXPECT_EQ(rig.sys.reads, reads);
            EXPECT_EQ(rig.sys.output_queue_calls, queue_calls);
            EXPECT_LE(waits, BYTES / 4 + 1);
        }
        EXPECT_EQ(sender_link::wait_sent(line), XFER_DONE);
        EXPECT_GE(static_cast<double>(rig.host.us),
                  static_cast<double>(at[0]) + BYTES * CHARACTER_US - 1);
    }
}

struct TailCase {
    const char* what;
    bool modem_lines;
    std::function<void(FakeTty&)> script;  // set once the last byte is handed over
    int os_error;                          // of the lost line; 0: TEMT came
    int drains;
};

// sendel's wait for TEMT after its last byte: the last character time,
// then the driver's queue and its drain, and every way the device can go
// away or hang up meanwhile, which is a lost line, never TEMT.
TEST(TtyLineTime, TheTailDrainsAndADeviceThatGoesMeanwhileIsALostLine) {
    const TailCase cases[] = {
        {"a pty: the character time, then the drain", false, [](FakeTty&) {}, 0, 1},
        {"a port: its queue empty first", true,
         [](FakeTty& s) {
             s.output_queued = 3;
             int waits = 0;
             s.on_wait = [&s, waits]() mutable {
                 if (++waits == 4) {
                     s.output_queued = 0;
                 }
             };
             s.on_drain = [&s] { EXPECT_EQ(s.output_queued, 0U); };
         },
         0, 1},
        {"a drain cut short without a signal", true,
         [](FakeTty& s) {
             s.drain_error = EINTR;
             s.on_drain = [&s] { s.on_drain = [&s] { s.drain_error = 0; }; };
         },
         0, 2},
        {"hung up in the drain", false, [](FakeTty& s) { s.drain_error = EIO; }, EIO, 1},
        {"pulled as the drain ends", true, [](FakeTty& s) { s.gone_after_drain = ENODEV; }, ENODEV,
         1},
        {"the far end hangs up in the last character time", false,
         [](FakeTty& s) { s.input_wait_error = EIO; }, EIO, 0},
    };
    for (const TailCase& c : cases) {
        SCOPED_TRACE(c.what);
        LinkOnFake rig(c.modem_lines);
        Line& line = rig.line;
        ASSERT_EQ(sender_link::init_port(line, 12), XFER_DONE);
        for (const int byte : {1, 2, 3}) {
            ASSERT_EQ(sender_link::out_port(line, byte), XFER_DONE);
        }
        const std::int64_t last_gone_us = rig.sys.sent_at_us.at(0) + 3 * 1'041;
        c.script(rig.sys);
        const int drains = rig.sys.drains;
        const int result = sender_link::wait_sent(line);
        EXPECT_EQ(rig.sys.drains - drains, c.drains);
        if (c.os_error == 0) {
            EXPECT_EQ(result, XFER_DONE);
            EXPECT_GE(rig.host.us, last_gone_us);
            continue;
        }
        EXPECT_EQ(result, XFER_STOPPED);
        ASSERT_NE(line.problem(), nullptr);
        EXPECT_EQ(line.problem()->fault, PortFault::lost);
        EXPECT_EQ(line.problem()->os_error, c.os_error);
    }
}

struct LossCase {
    const char* what;
    std::function<void(FakeTty&)> script;
    int reg_read;  // the read that finds it; THR: a write of THR does
    int os_error;
};

// A lost line is reported once, by problem(), and from then on nothing
// reaches the device: reads give 0, writes (MCR's too) do nothing.
TEST(TtyLoss, AVanishedDeviceIsALostLineAndNothingMoreReachesIt) {
    const LossCase cases[] = {
        {"hung up", [](FakeTty& s) { s.hung_up = true; }, reg::LSR, EIO},
        {"read fails", [](FakeTty& s) { s.gone_error = EIO; }, reg::LSR, EIO},
        {"pulled", [](FakeTty& s) { s.gone_error = ENODEV; }, reg::RBR, ENODEV},
        {"modem status fails", [](FakeTty& s) { s.gone_error = ENXIO; }, reg::MSR, ENXIO},
        {"hung up while the line is held",
         [](FakeTty& s) {
             s.room = 0;
             s.output_wait_error = EIO;
         },
         reg::THR, EIO},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTty sys;
        sys.modem_error = c.reg_read == reg::THR ? ENOTTY : 0;
        TtyUart uart(sys, DEVICE);
        c.script(sys);
        EXPECT_EQ(uart.problem(), nullptr);
        if (c.reg_read == reg::THR) {
            uart.write(reg::THR, 0x42);
        } else {
            EXPECT_EQ(uart.read(c.reg_read), 0);
        }
        const PortProblem* e = uart.problem();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fault, PortFault::lost);
        EXPECT_EQ(e->device, DEVICE);
        EXPECT_EQ(e->os_error, c.os_error);

        const int writes = sys.writes;
        const std::size_t line_changes = sys.line_changes.size();
        const int waits = sys.input_waits + sys.output_waits;
        sys.gone_error = 0;  // a device that would answer again is not asked
        sys.hung_up = false;
        sys.room = SIZE_MAX;
        sys.input.push_back({0x77});
        EXPECT_EQ(uart.read(reg::LSR), 0);
        EXPECT_EQ(uart.read(reg::RBR), 0);
        uart.write(reg::THR, 0);
        uart.write(reg::MCR, bits::MCR_RTS);
        EXPECT_EQ(sys.writes, writes);
        EXPECT_EQ(sys.line_changes.size(), line_changes);
        EXPECT_EQ(sys.input_waits + sys.output_waits, waits);
        EXPECT_EQ(sys.input.size(), 1U);
        EXPECT_EQ(uart.problem(), e);
        EXPECT_EQ(e->os_error, c.os_error);  // the first loss, kept
    }
}

TEST(TtyLoss, AWriteOrALineChangeFindsItToo) {
    const std::pair<const char*, std::function<void(Uart&)>> writes[] = {
        {"THR", [](Uart& uart) { uart.write(reg::THR, 0x20); }},
        {"RTS on", [](Uart& uart) { uart.write(reg::MCR, bits::MCR_RTS); }},
        {"a new divisor", [](Uart& uart) { program_divisor(uart, 12); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        FakeTty sys;
        TtyUart uart(sys, DEVICE);
        sys.gone_error = EIO;
        write(uart);
        ASSERT_NE(uart.problem(), nullptr);
        EXPECT_EQ(uart.problem()->fault, PortFault::lost);
        EXPECT_EQ(uart.problem()->os_error, EIO);
    }
}

// Each case runs `body` in a child of its own (a signal is noted once and
// for all in the process) and ends it with the signal's number if the
// backend did as it should, else 100.
[[noreturn]] void run_with_handlers(const std::function<bool(TtyUart&, FakeTty&)>& body,
                                    bool modem_lines = true) {
    install_interrupt_handlers();
    FakeTty sys;
    sys.modem_error = modem_lines ? 0 : ENOTTY;
    TtyUart uart(sys, DEVICE);
    const bool held = body(uart, sys);
    // RTS can still be dropped, and the line is not taken for lost.
    const std::size_t changes = sys.line_changes.size();
    uart.write(reg::MCR, 0);
    const bool dropped = !modem_lines || sys.line_changes.size() == changes + 1;
    std::_Exit(held && dropped && uart.problem() == nullptr ? pending_interrupt() : 100);
}

// Once a signal has come, no read waits: the link sees the note after the
// access and ends the run.
TEST(TtyInterruptDeathTest, ASignalEndsEveryWaitAndAWriteHeldByAFullDevice) {
    // A signal that came before the reads: none of them waits.
    EXPECT_EXIT(run_with_handlers([](TtyUart& uart, FakeTty& sys) {
                    std::raise(SIGTERM);
                    sys.cts = false;
                    for (int i = 0; i < 5; ++i) {
                        uart.read(reg::LSR);
                        uart.read(reg::LSR);
                        uart.read(reg::MSR);
                        uart.read(reg::MSR);
                    }
                    return sys.input_waits == 0 && sys.sleeps_us.empty();
                }),
                ::testing::ExitedWithCode(SIGTERM), "");
    // A signal that comes while a read waits for input, for CTS: that wait
    // is the last one.
    for (const int reg_waited : {reg::LSR, reg::MSR}) {
        EXPECT_EXIT(run_with_handlers([reg_waited](TtyUart& uart, FakeTty& sys) {
                        sys.cts = false;
                        sys.on_wait = [] { std::raise(SIGINT); };
                        for (int i = 0; i < 5; ++i) {
                            uart.read(reg_waited);
                        }
                        return sys.input_waits + static_cast<int>(sys.sleeps_us.size()) == 1;
                    }),
                    ::testing::ExitedWithCode(SIGINT), "");
    }
    // A signal that comes while the last byte drains: TEMT does not show,
    // and nothing waits after it.
    EXPECT_EXIT(run_with_handlers(
                    [](TtyUart& uart, FakeTty& sys) {
                        uart.write(reg::THR, 0x42);
                        sys.on_drain = [] { std::raise(SIGTERM); };
                        sys.drain_error = EINTR;
                        bool temt = false;
                        for (int i = 0; i < 5; ++i) {
                            temt = temt || (uart.read(reg::LSR) & bits::LSR_TEMT) != 0;
                        }
                        return sys.drains == 1 && !temt && sys.input_waits == 0 &&
                               sys.sleeps_us.empty();
                    },
                    false),
                ::testing::ExitedWithCode(SIGTERM), "");
    // A signal that comes while a write waits for room: the write returns,
    // the byte has not gone, and THRE stays clear.
    EXPECT_EXIT(run_with_handlers(
                    [](TtyUart& uart, FakeTty& sys) {
                        sys.room = 0;
                        sys.on_wait = [] { std::raise(SIGHUP); };
                        uart.write(reg::THR, 0x42);
                        const bool thre = (uart.read(reg::LSR) & bits::LSR_THRE) != 0;
                        return sys.sent.empty() && sys.output_waits == 1 && !thre;
                    },
                    false),
                ::testing::ExitedWithCode(SIGHUP), "");
}

TEST(TtyInterruptDeathTest, AnInterruptedRunPutsTheFifoTriggerBack) {
    EXPECT_EXIT(
        {
            install_interrupt_handlers();
            FakeTty sys;
            {
                TtyUart uart(sys, DEVICE);
                std::raise(SIGINT);
                uart.read(reg::LSR);
            }
            std::_Exit(sys.rx_triggers_set == std::vector<int>{1, 8} ? pending_interrupt() : 100);
        },
        ::testing::ExitedWithCode(SIGINT), "");
}

TEST(TtyInterruptDeathTest, ASignalIgnoredAtStartStaysIgnored) {
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            install_interrupt_handlers();
            std::raise(SIGHUP);
            std::_Exit(pending_interrupt());
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bklink::tty
