// The tty backend on a real pty pair: the data path through the kernel's
// line discipline, the rate as the far end reads it, a far end that goes
// away, and exclusivity.  The backend opens the slave; the test plays the
// far end on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tty.hpp"
#include "uart_setup.hpp"

namespace bklink::tty {
namespace {

using bklink::testing::program_divisor;

// Every wait in these tests is bounded by a number of tries: a register
// read waits at most a few milliseconds.
constexpr int MAX_READS = 2000;

class PtyPair {
  public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pty: " << errno;
            return;
        }
        slave_path_ = ::ptsname(master_);
    }
    ~PtyPair() { close_master(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_; }
    void close_master() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    void send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Whatever the slave has written, up to `count` bytes, each within 2 s.
    std::vector<std::uint8_t> receive(std::size_t count) const {
        std::vector<std::uint8_t> got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) {
                break;
            }
            std::uint8_t buffer[64];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int master_ = -1;
    std::string slave_path_;
};

std::uint8_t read_until(Uart& uart, int offset, std::uint8_t bit) {
    std::uint8_t value = 0;
    for (int i = 0; i < MAX_READS && (value & bit) == 0; ++i) {
        value = uart.read(offset);
    }
    return value;
}

class TtyPty : public ::testing::Test {
  protected:
    PtyPair pty;
    std::unique_ptr<TtySystem> sys = make_posix_tty_system();
};

TEST_F(TtyPty, EveryByteValueCrossesBothWaysUntouched) {
    TtyUart uart(*sys, pty.slave_path());
    program_divisor(uart, 12);
    // Among them the ones a cooked line would eat or change (NUL, CR, LF,
    // Ctrl-C, XON/XOFF, DEL) and data that looks like the driver's error
    // marks: 0xFF 0x00 X and 0xFF 0xFF.
    std::vector<std::uint8_t> all = {0xFF, 0x00, 0x41, 0xFF, 0xFF};
    for (int i = 255; i >= 0; --i) {
        all.push_back(static_cast<std::uint8_t>(i));
    }
    pty.send(all);
    std::vector<std::uint8_t> received;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::uint8_t lsr = read_until(uart, reg::LSR, bits::LSR_DR);
        ASSERT_NE(lsr & bits::LSR_DR, 0) << "byte " << i;
        EXPECT_EQ(lsr & (bits::LSR_OE | bits::LSR_FE), 0);
        received.push_back(uart.read(reg::RBR));
    }
    EXPECT_EQ(received, all);
    EXPECT_EQ(uart.read(reg::LSR) & bits::LSR_DR, 0);

    for (const std::uint8_t byte : all) {
        ASSERT_NE(read_until(uart, reg::LSR, bits::LSR_THRE) & bits::LSR_THRE, 0);
        uart.write(reg::THR, byte);
    }
    EXPECT_NE(read_until(uart, reg::LSR, bits::LSR_TEMT) & bits::LSR_TEMT, 0);
    EXPECT_EQ(pty.receive(all.size()), all);
}

TEST_F(TtyPty, NoModemLinesCtsIsOnAndTheFarEndReadsTheExactRate) {
    TtyUart uart(*sys, pty.slave_path());
    EXPECT_FALSE(uart.has_modem_lines());
    uart.write(reg::MCR, bits::MCR_RTS);
    EXPECT_EQ(uart.read(reg::MCR), bits::MCR_RTS);
    EXPECT_NE(uart.read(reg::MSR) & bits::MSR_CTS, 0);
    for (const int divisor : {13, 1047, 1}) {
        SCOPED_TRACE(divisor);
        program_divisor(uart, divisor);
        long far_end_bps = 0;
        ASSERT_EQ(sys->get_rate(pty.master(), far_end_bps), 0);
        EXPECT_EQ(far_end_bps, rate_for_divisor(divisor));
    }
}

TEST_F(TtyPty, AFarEndThatClosesIsALostLine) {
    TtyUart uart(*sys, pty.slave_path());
    program_divisor(uart, 12);
    pty.close_master();
    for (int i = 0; i < MAX_READS && uart.problem() == nullptr; ++i) {
        uart.read(reg::LSR);
    }
    ASSERT_NE(uart.problem(), nullptr);
    EXPECT_EQ(uart.problem()->fault, PortFault::lost);
    EXPECT_EQ(uart.problem()->device, pty.slave_path());
}

// A far end that reads less than it is sent (a BK-0010 at the line rate)
// fills the pty's buffer, some 20 KB: each write then waits until the far
// end has read, and every byte arrives once, in order.  Should a write stay
// held, the far end's closing ends it.
TEST_F(TtyPty, AFullPtyHoldsTheWritesUntilTheFarEndReads) {
    TtyUart uart(*sys, pty.slave_path());
    program_divisor(uart, 12);
    std::vector<std::uint8_t> sent(60000);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    std::vector<std::uint8_t> got;
    std::thread far_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it fill
        got = pty.receive(sent.size());
        pty.close_master();
    });
    for (const std::uint8_t byte : sent) {
        if (uart.problem() != nullptr) {
            ADD_FAILURE() << "the line was lost";
            break;
        }
        ASSERT_NE(read_until(uart, reg::LSR, bits::LSR_THRE) & bits::LSR_THRE, 0);
        uart.write(reg::THR, byte);
    }
    far_end.join();
    EXPECT_EQ(got, sent);
}

TEST_F(TtyPty, AFarEndThatClosesWhileItHoldsTheLineIsALostLine) {
    TtyUart uart(*sys, pty.slave_path());
    program_divisor(uart, 12);
    std::thread far_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.close_master();
    });
    for (int i = 0; i < 1'000'000 && uart.problem() == nullptr; ++i) {  // far more than it holds
        uart.write(reg::THR, 0x55);
    }
    far_end.join();
    ASSERT_NE(uart.problem(), nullptr);
    EXPECT_EQ(uart.problem()->fault, PortFault::lost);
    EXPECT_EQ(uart.problem()->device, pty.slave_path());
}

TEST_F(TtyPty, ASecondOpenFindsThePortBusyUntilTheFirstCloses) {
    {
        TtyUart first(*sys, pty.slave_path());
        try {
            TtyUart second(*sys, pty.slave_path());
            ADD_FAILURE() << "opened twice";
        } catch (const PortError& e) {
            EXPECT_EQ(e.fault, PortFault::busy);
        }
    }
    EXPECT_NO_THROW(TtyUart again(*sys, pty.slave_path()));
}

// /dev/ptmx is a terminal too, but opening it makes a new pty whose master
// nobody reads; the slave that the tests use is a port (above).
TEST_F(TtyPty, AFileThatIsNoSerialPortIsRefused) {
    for (const char* path : {"/dev/null", "/dev/ptmx", "/nonexistent/tty"}) {
        SCOPED_TRACE(path);
        try {
            TtyUart uart(*sys, path);
            ADD_FAILURE() << "opened";
        } catch (const PortError& e) {
            EXPECT_EQ(e.fault, path[1] == 'd' ? PortFault::not_serial : PortFault::not_found);
        }
    }
}

}  // namespace
}  // namespace bklink::tty
