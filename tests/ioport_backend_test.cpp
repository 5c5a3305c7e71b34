// The ioport backend over a fake of its system access: the refusals before
// any register is touched, and the register accesses with their waits.
// Nothing here reaches a port of this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "fake_tree.hpp"
#include "interrupt.hpp"
#include "ioport.hpp"

namespace bklink::ioport {
namespace {

// A machine with ttyS0 at 0x3F8 and ttyS1 at 0x2F8, neither a console nor
// open, and a register file that reads back what was written.
class FakeIo : public IoSystem {
  public:
    FakeIo() {
        serial_tty("ttyS0", "0x3F8", "4:64");
        serial_tty("ttyS1", "0x2F8", "4:65");
        dirs["/sys/class/tty/"].push_back("tty0");  // a virtual console: no `port`
        files["/sys/class/tty/tty0/dev"] = "4:0\n";
        files["/sys/class/tty/console/active"] = "tty0\n";
        process("1", {"1:3", "136:0"});
        process("self", {"4:65"});  // not a pid: never looked at
    }

    void serial_tty(const std::string& name, const std::string& port, const std::string& dev) {
        dirs["/sys/class/tty/"].push_back(name);
        const std::string dir = "/sys/class/tty/" + name + "/";
        files[dir + "port"] = port + "\n";
        files[dir + "io_type"] = "0\n";
        files[dir + "dev"] = dev + "\n";
    }

    void process(const std::string& pid, const std::vector<std::string>& devices,
                 const std::string& name = "getty") {
        tree_.process(pid, name, devices);
    }

    int allow_ports(unsigned first, unsigned count) override {
        allowed.push_back({first, count});
        if (allow_error == 0) {
            for (unsigned p = first; p < first + count; ++p) {
                granted.insert(p);
            }
        }
        return allow_error;
    }
    void release_ports(unsigned first, unsigned count) override {
        for (unsigned p = first; p < first + count; ++p) {
            granted.erase(p);
        }
    }
    std::uint8_t in(unsigned port) override {
        EXPECT_TRUE(granted.count(port) != 0) << "inb of a port not granted: " << port;
        log.push_back("in " + std::to_string(port));
        auto& script = reads[port];
        if (!script.empty()) {
            const std::uint8_t v = script.front();
            script.pop_front();
            return v;
        }
        return registers[port];
    }
    void out(unsigned port, std::uint8_t value) override {
        EXPECT_TRUE(granted.count(port) != 0) << "outb to a port not granted: " << port;
        log.push_back("out " + std::to_string(port) + " " + std::to_string(value));
        registers[port] = value;
    }
    int sleep_us(long duration_us) override {
        log.push_back("sleep " + std::to_string(duration_us));
        if (on_sleep) {
            on_sleep();
        }
        return 0;
    }
    SystemTree& tree() override { return tree_; }

    bklink::testing::FakeTree tree_;
    std::map<std::string, std::string>& files = tree_.files;
    std::map<std::string, std::vector<std::string>>& dirs = tree_.dirs;
    int allow_error = 0;
    std::vector<std::pair<unsigned, unsigned>> allowed;
    std::set<unsigned> granted;
    std::map<unsigned, std::uint8_t> registers;
    std::map<unsigned, std::deque<std::uint8_t>> reads;  // values a port gives before `registers`
    std::vector<std::string> log;
    std::function<void()> on_sleep;
};

struct Refusal {
    const char* what;
    std::function<void(FakeIo&)> script;
    int base;
    std::optional<PortFault> fault;  // nullopt: the port opens
    std::string device;
    int os_error;
};

TEST(IoportOpen, RefusesWhatTheKernelHasInUseAndWhatItMayNotTouch) {
    const Refusal cases[] = {
        {"a free port", [](FakeIo&) {}, COM2_BASE, std::nullopt, "", 0},
        {"the console's port",
         [](FakeIo& s) { s.files["/sys/class/tty/console/active"] = "tty0 ttyS0\n"; }, COM1_BASE,
         PortFault::console, "ioport, /dev/ttyS0", 0},
        {"another port than the console's",
         [](FakeIo& s) { s.files["/sys/class/tty/console/active"] = "ttyS0\n"; }, COM2_BASE,
         std::nullopt, "", 0},
        {"the console's port, without the right to touch ports",
         [](FakeIo& s) {
             s.files["/sys/class/tty/console/active"] = "ttyS1\n";
             s.allow_error = EPERM;
         },
         COM2_BASE, PortFault::console, "ioport, /dev/ttyS1", 0},
        {"no root and no CAP_SYS_RAWIO", [](FakeIo& s) { s.allow_error = EPERM; }, COM2_BASE,
         PortFault::ioport_permission, "ioport", EPERM},
        {"ports refused otherwise", [](FakeIo& s) { s.allow_error = EINVAL; }, COM2_BASE,
         PortFault::setup, "ioport", EINVAL},
        {"its tty open in a process",
         [](FakeIo& s) {
             s.process("812", {"1:3", "4:65"});
         },
         COM2_BASE, PortFault::busy, "ioport, /dev/ttyS1", 0},
        {"another tty open", [](FakeIo& s) { s.process("812", {"4:64"}); }, COM2_BASE, std::nullopt,
         "", 0},
        {"a tty at the base driven by memory-mapped I/O",
         [](FakeIo& s) {
             s.files["/sys/class/tty/ttyS1/io_type"] = "2\n";
             s.process("812", {"4:65"});
         },
         COM2_BASE, std::nullopt, "", 0},
        {"no kernel tty at the base",
         [](FakeIo& s) {
             s.dirs.erase("/sys/class/tty/");
             s.process("812", {"4:65"});
         },
         COM2_BASE, std::nullopt, "", 0},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIo sys;
        c.script(sys);
        std::optional<PortError> error;
        try {
            const IoportUart uart(sys, c.base, "ioport");
        } catch (const PortError& e) {
            error = e;
        }
        EXPECT_TRUE(sys.log.empty()) << "a register was touched while opening";
        EXPECT_TRUE(sys.granted.empty()) << "ports stay granted";
        if (!c.fault) {
            EXPECT_FALSE(error) << "refused with fault " << static_cast<int>(error->fault);
            EXPECT_EQ(
                sys.allowed,
                (std::vector<std::pair<unsigned, unsigned>>{{static_cast<unsigned>(c.base), 8}}));
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->fault, *c.fault);
        EXPECT_EQ(error->device, c.device);
        EXPECT_EQ(error->os_error, c.os_error);
        if (c.fault == PortFault::console) {
            EXPECT_TRUE(sys.allowed.empty()) << "ioperm() asked for the console's port";
        }
        if (c.fault == PortFault::busy) {  // the holder named
            EXPECT_EQ(error->holder.pid, 812);
            EXPECT_EQ(error->holder.program, "getty");
        }
    }
}

TEST(IoportRegisters, EachAccessIsOnePortAccessAtTheBaseInOrder) {
    FakeIo sys;
    IoportUart uart(sys, COM2_BASE, "ioport");
    sys.reads[0x2F8 + reg::LSR] = {0x60, 0x61};
    sys.reads[0x2F8 + reg::RBR] = {0x42};

    uart.write(reg::LCR, bits::LCR_DLAB);
    uart.write(reg::DLL, 0xFC);
    uart.write(reg::DLM, 0xFF);
    uart.write(reg::LCR, bits::LCR_8N1);
    EXPECT_EQ(uart.read(reg::LSR), 0x60);
    EXPECT_EQ(uart.read(reg::RBR), 0x42);
    EXPECT_EQ(uart.read(reg::LSR), 0x61);
    EXPECT_EQ(sys.log, (std::vector<std::string>{"out 763 128", "out 760 252", "out 761 255",
                                                 "out 763 3", "in 765", "in 760", "in 765"}));
}

// A byte at recvel's 8862 bit/s takes 1128 us, and without a FIFO the next
// one overruns it unless it is taken by then: a wait may take half of that,
// the other half is the scheduler's.
constexpr long HALF_A_BYTE_US = 10 * 1'000'000 / (UART_CLOCK_BPS / 13) / 2;

TEST(IoportRegisters, OnlyARepeatedStatusReadWaitsAndNoWaitLastsHalfAByte) {
    FakeIo sys;
    IoportUart uart(sys, COM1_BASE, "ioport");
    for (int i = 0; i < 8; ++i) {
        uart.read(reg::MSR);
    }
    uart.write(reg::MCR, bits::MCR_RTS);
    uart.read(reg::LSR);
    uart.read(reg::LSR);
    uart.read(reg::RBR);
    uart.read(reg::RBR);

    // The log with each sleep apart.
    std::vector<std::string> accesses;
    std::vector<long> sleeps_us;
    for (const std::string& entry : sys.log) {
        if (entry.rfind("sleep ", 0) == 0) {
            sleeps_us.push_back(std::stol(entry.substr(6)));
            accesses.emplace_back("sleep");
        } else {
            accesses.push_back(entry);
        }
    }
    std::vector<std::string> expected = {"in 1022"};
    for (int i = 1; i < 8; ++i) {
        expected.insert(expected.end(), {"sleep", "in 1022"});
    }
    expected.insert(expected.end(),
                    {"out 1020 2", "in 1021", "sleep", "in 1021", "in 1016", "in 1016"});
    EXPECT_EQ(accesses, expected);

    // The waits of the MSR loop grow, so that a long one costs little CPU;
    // the LSR loop's, after another access, starts short again.
    ASSERT_EQ(sleeps_us.size(), 8U);
    const std::vector<long> msr_waits(sleeps_us.begin(), sleeps_us.begin() + 7);
    EXPECT_TRUE(std::is_sorted(msr_waits.begin(), msr_waits.end()));
    EXPECT_LT(msr_waits.front(), msr_waits.back());
    EXPECT_EQ(sleeps_us.back(), msr_waits.front());
    for (const long us : sleeps_us) {
        EXPECT_GT(us, 0);
        EXPECT_LE(us, HALF_A_BYTE_US);
    }
}

// Reads LSR while a signal comes in the first sleep, then drops RTS; ends
// with the signal's number if the accesses were as they should be.
[[noreturn]] void read_through_a_signal() {
    install_interrupt_handlers();
    FakeIo sys;
    IoportUart uart(sys, COM2_BASE, "ioport");
    sys.on_sleep = [] { std::raise(SIGTERM); };
    for (int i = 0; i < 5; ++i) {
        uart.read(reg::LSR);
    }
    uart.write(reg::MCR, 0);  // RTS can still be dropped
    // The sleep that the signal came in, and none after it.
    const std::vector<std::string> expected = {"in 765", "sleep 100", "in 765",   "in 765",
                                               "in 765", "in 765",    "out 764 0"};
    std::_Exit(sys.log == expected ? pending_interrupt() : 1);
}

// A signal is noted once and for all in the process: the case runs in a
// child of its own.
TEST(IoportInterruptDeathTest, ASignalEndsTheWaitsButNotTheWrites) {
    EXPECT_EXIT(read_through_a_signal(), ::testing::ExitedWithCode(SIGTERM), "");
}

}  // namespace
}  // namespace bklink::ioport
