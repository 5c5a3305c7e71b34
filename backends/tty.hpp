// The tty backend: a POSIX serial device presented as the 8250 of
// link/uart.hpp.
//
// The device mapping (TtyUart, under the register model of
// emulated_uart.hpp) is written once, in tty_uart.cpp, against TtySystem:
// the handful of system calls it makes, each reporting the system's error
// code.  tty_posix.cpp implements TtySystem over termios, ioctl and poll,
// with what a driver has beyond POSIX termios (the exact line rate, low
// latency, the overrun count) from a file of the platform's own:
// tty_linux.cpp, or tty_generic.cpp elsewhere.  The tests put a fake in
// TtySystem's place where a pty cannot show the behaviour (modem lines,
// error marks, rates, consoles).  This header includes no platform header,
// so that tty_linux.cpp can include the kernel's termios2 header, which
// cannot share a file with <termios.h>.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulated_uart.hpp"
#include "port_holders.hpp"
#include "system_tree.hpp"
#include "uart.hpp"

namespace bklink::tty {

// What a path names, as far as opening it is concerned.
struct DeviceId {
    bool is_char_device = false;
    std::uint64_t rdev = 0;  // device number of a character device
    // The file system the node is on (st_dev).  A pty's number names it only
    // within its devpts instance: /dev/pts/0 of a container, or of the
    // private /dev of a test's guard, has the number of the host's
    // /dev/pts/0, which is another terminal.
    std::uint64_t fs = 0;
};

// Modem-control lines driven by TtySystem::set_modem_lines.
namespace lines {
constexpr unsigned RTS = 0x1;  // Request to send
constexpr unsigned DTR = 0x2;  // Data terminal ready
}  // namespace lines

// The system calls of the backend.  Every call returns 0 or the system's
// error code (an errno value) and touches its outputs only on success.
// Non-blocking calls restart themselves after EINTR; the two waits return
// EINTR so that the caller can look at the interruption note.
class TtySystem {
  public:
    virtual ~TtySystem() = default;

    // stat() of `path`, following links.
    virtual int stat_device(const std::string& path, DeviceId& id) = 0;
    // The text of /sys/class/tty/console/active ("ttyS0 tty0\n"), or "" where
    // the system has no such list.
    virtual std::string active_consoles() = 0;
    // The terminals that this process's standard input, output and error
    // are open on.
    virtual std::vector<DeviceId> standard_terminals() = 0;
    // sysfs, /proc and the lock folder, for who else holds a device.
    virtual SystemTree& tree() = 0;

    // open() for reading and writing, not as controlling terminal,
    // non-blocking, close-on-exec.
    virtual int open(const std::string& path, int& fd) = 0;
    virtual void close(int fd) = 0;
    // 0 when `fd` is a terminal, else ENOTTY.
    virtual int check_terminal(int fd) = 0;
    // Whether `fd` is the master side of a pseudo-terminal (ptsname() names
    // a slave for it).  Opening /dev/ptmx gives a new one.
    virtual bool is_pty_master(int fd) = 0;
    // Whether `fd` is this process's controlling terminal (tcgetsid()).
    virtual bool is_controlling_terminal(int fd) = 0;
    // flock(LOCK_EX | LOCK_NB), then TIOCEXCL.  EBUSY when another open
    // file holds the lock.
    virtual int take_exclusive(int fd) = 0;
    // TIOCNXCL; failures do not matter, the descriptor is about to close.
    virtual void release_exclusive(int fd) = 0;

    // Raw 8N1 at the rate already set: receiver on, modem-status lines not
    // needed (CLOCAL), no hang-up on close (HUPCL off), no flow control in
    // the kernel, framing and parity errors marked in the data (INPCK with
    // PARMRK), VMIN 1 and VTIME 0.  The settings are read back; a device
    // that keeps different ones gives EINVAL.
    virtual int set_raw(int fd) = 0;
    // The line rate in bit/s, both directions, and the rate the device
    // reports back.
    virtual int set_rate(int fd, long rate_bps) = 0;
    virtual int get_rate(int fd, long& rate_bps) = 0;
    // Asks the driver to pass data and modem status on at once.  Whether it
    // can is of no consequence.
    virtual void request_low_latency(int fd) = 0;
    // Whether the driver counts CTS changes from a modem status that the
    // device reports by itself at least every millisecond, so that an
    // unchanged count (cts_changes) means an unchanged CTS without asking
    // the device.  Asked once low latency has been requested.
    virtual bool counts_cts_changes(int fd) = 0;
    // The driver's count of CTS changes (TIOCGICOUNT).
    virtual int cts_changes(int fd, std::uint64_t& count) = 0;
    // The receive FIFO's trigger level in bytes, where the driver lets it
    // be read (ENOENT elsewhere), and set (EACCES, EPERM or EINVAL where
    // it cannot be).  Setting it empties the FIFO.
    virtual int rx_trigger(int fd, int& bytes) = 0;
    virtual int set_rx_trigger(int fd, int bytes) = 0;

    // TIOCMGET's CTS.  ENOTTY or EINVAL: the device has no modem lines.  On
    // a USB adapter it may be a request to the adapter (about 1 ms).
    virtual int modem_status(int fd, bool& cts) = 0;
    // TIOCMBIS (on) or TIOCMBIC (off) of `which` (lines::RTS, lines::DTR).
    // On a USB adapter each is a request to the adapter.
    virtual int set_modem_lines(int fd, unsigned which, bool on) = 0;
    // TIOCOUTQ: bytes written but not yet handed on by the host.
    virtual int output_queue(int fd, std::size_t& bytes) = 0;
    // tcdrain(): waits until the driver says that everything written has
    // gone out of the device (a UART's shift register, a USB adapter's own
    // transmitter); at once on a pty.  EINTR when a signal came; EIO when
    // the device hung up.  A device that goes away while it waits may end
    // it with 0: ask it again to tell.
    virtual int drain(int fd) = 0;
    // The driver's count of received bytes lost to overruns (the UART's
    // and the driver's buffer).  ENOTTY or EINVAL: the driver keeps none.
    virtual int overrun_count(int fd, std::uint64_t& count) = 0;

    // read() of what is there.  EAGAIN: nothing yet.  0 with `got` 0: the
    // device hung up.
    virtual int read(int fd, std::uint8_t* buffer, std::size_t size, std::size_t& got) = 0;
    // write() until everything is written or the device takes no more
    // (EAGAIN is then not an error: `written` says how much went).
    virtual int write(int fd, const std::uint8_t* data, std::size_t size, std::size_t& written) = 0;

    // poll() for input (or a hang-up) for at most `timeout_us`, to the
    // microsecond where the system can.  0 when the time is up or something
    // is there, `ready` saying which; EINTR when a signal came.
    virtual int wait_input(int fd, long timeout_us, bool& ready) = 0;
    // poll() for room to write for at most `timeout_ms`.  0 when there is
    // room; ETIMEDOUT when the time is up; EINTR when a signal came; EIO
    // when the device hung up.
    virtual int wait_output(int fd, int timeout_ms) = 0;
    // nanosleep(); 0, or EINTR when a signal came.
    virtual int sleep_us(long duration_us) = 0;
};

// The system's own calls.
std::unique_ptr<TtySystem> make_posix_tty_system();

// Runs `call`, a system call that fails with -1 and errno, again for as
// long as a signal interrupts it.  Returns 0 or the error code.  For the
// calls that do not wait: the waits return EINTR to their caller.
template <typename Call>
int restarting(Call call) {
    while (call() == -1) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// What the system's calls ask of the serial driver beyond POSIX termios,
// from the platform's file (tty_linux.cpp, tty_generic.cpp).  Each returns
// 0 or the system's error code.
namespace driver {

// Sets the input and output rate to `rate_bps`, any value the driver takes.
int set_rate(int fd, long rate_bps);
// The output rate the driver reports now.
int get_rate(int fd, long& rate_bps);
// Asks for low-latency mode.
int request_low_latency(int fd);
// Bytes lost to overruns since the driver started.  ENOTTY or EINVAL where
// the driver keeps no count.
int overrun_count(int fd, std::uint64_t& count);
// As TtySystem's calls of the same names.
bool counts_cts_changes(int fd);
int cts_changes(int fd, std::uint64_t& count);
int rx_trigger(int fd, int& bytes);
int set_rx_trigger(int fd, int bytes);
// poll() of `events` (POLLIN, POLLOUT) for at most `timeout_us`: 0 or the
// error code, and in `revents` what came (0 when the time was up).  To the
// microsecond where the system has ppoll(), else in whole milliseconds,
// rounded up.
int poll_us(int fd, short events, long timeout_us, short& revents);

}  // namespace driver

// The names of /sys/class/tty/console/active as device paths under /dev.
std::vector<std::string> console_device_paths(const std::string& active_list);

// One serial device as the 8250 of emulated_uart.hpp.
//
// Opening: before the path is opened, it is refused as an active console
// (PortError(console)), as the terminal of this process's standard streams
// (PortError(own_terminal)), and, where a serial driver has it (not a pty,
// which its far end and the programs around it hold), as a device that
// another process holds open or that a live UUCP lock file names
// (PortError::held(), naming the process).  Then it is opened, checked to
// be a terminal, not this process's controlling terminal (own_terminal) and
// not a pty's master side (PortError(not_serial): /dev/ptmx would make a
// new pty that nobody reads; the slave side stands for a port), taken
// exclusively, locked with a UUCP lock file of this process's where the lock
// folder lets it (a serial line's only; removed as the UART goes), set raw
// with HUPCL off, and DTR and RTS are dropped at once (MCR reads 0, as after
// the chip's reset).  Where the driver lets it, the
// receive FIFO's trigger is set to 1 byte while the UART is open and put
// back when it closes: an 8250's FIFO hands a lone byte on only after four
// character times otherwise, and every byte the BK-0010 sends comes alone.
// Throws PortError (the port chooser makes it the problem of its open);
// nothing stays open after a throw.
//
// Registers, as the model has them, with:
// - the rate through set_rate and read back with get_rate.
// - MCR bit RTS on the RTS line; no modem lines on a pty.
// - MSR: CTS through TIOCMGET, or, where the driver counts CTS changes
//   (counts_cts_changes), from the count: CTS is asked for again only once
//   the count has moved since the last time.
// - LSR: FE when the byte came with a framing (or parity) mark; OE when the
//   driver counted a lost byte since the last one was taken.  THRE and TEMT
//   as the line's time has them (emulated_uart.hpp), and with modem lines
//   (a serial port) THRE also once everything written has left the host's
//   output queue (TIOCOUTQ): the port's own transmitter is waited for too,
//   and THRE comes at the chip's moment, no lead, so that the per-byte CTS
//   look stays per byte.  Without modem lines (a pty, which reports no
//   queue: TIOCOUTQ is always 0 there) the line's time alone frees THR, up
//   to 6 ms early, so that a wake-up hands over a few bytes.  TEMT once the
//   driver says the output has gone: tcdrain(), which waits for a UART's
//   shift register or a USB adapter's transmitter, then TIOCOUTQ 0 (the
//   link waits for TEMT before its final status: link/line.cpp,
//   sender_link::wait_sent); a device that hung up or went away by then is
//   a lost line.
// - THR: with modem lines, a byte that the device has no room for waits in
//   THR, THRE clear, and goes at a later LSR read once there is room: the
//   device reports its transmitter, and the link's 3-tick time-out keeps its
//   meaning.  Without them (a pty), a device that takes no more output is
//   the far end holding the line: the write waits for room (poll()) without
//   limit, looking at the interruption note at least every 20 ms, and
//   returns once a signal has come, the byte still in THR (THRE clear); the
//   byte is never dropped for it.
//
// Waiting: for input (poll()) until the next tick starts, at most 20 ms
// (5 ms without a TickSchedule), and no longer than the line's time holds
// THR or the transmitter where that is what a read waits for; growing steps
// of 0.1-2 ms for THRE held by the device or for CTS, none past the next
// tick either.
//
// Loss: a device that hung up or went away (EIO, ENXIO, a read of 0 bytes)
// is a lost line: problem() says PortFault::lost from then on.
class TtyUart : public EmulatedUart {
  public:
    // `ticks`, where given, outlives the UART.
    TtyUart(TtySystem& sys, std::string path, TickSchedule* ticks = nullptr);
    ~TtyUart() override;
    TtyUart(const TtyUart&) = delete;
    TtyUart& operator=(const TtyUart&) = delete;

    bool has_modem_lines() const override { return has_modem_lines_; }

  private:
    std::uint8_t line_errors() override { return 0; }
    bool receive(ReceivedByte& in) override;
    bool holds_input() const override { return !raw_.empty(); }
    bool output_taken() override;
    bool output_sent() override;
    TransmitLead transmit_lead() const override;
    void transmit(std::uint8_t byte) override;
    long set_rate(long asked_bps) override;
    void set_rts(bool on) override;
    bool clear_to_send() override;
    bool wait_input(long longest_us) override;
    void sleep_us(long duration_us) override;

    std::string lock_name();
    void refuse_held(const std::string& device_number);
    void lower_rx_trigger();
    bool decode_one(ReceivedByte& in);
    void send_pending();
    bool wait_for_room();
    void check(int error);

    TtySystem& sys_;
    UucpLock lock_;
    int fd_ = -1;
    bool has_modem_lines_ = false;
    bool counts_overruns_ = false;
    std::uint64_t overruns_seen_ = 0;
    bool counts_cts_ = false;
    bool cts_known_ = false;  // cts_ is CTS as of the count cts_count_
    bool cts_ = false;
    std::uint64_t cts_count_ = 0;
    int rx_trigger_before_ = 0;  // the trigger to put back at the end; 0: none

    std::deque<std::uint8_t> raw_;  // read from the device, marks not yet decoded

    std::vector<std::uint8_t> tx_pending_;  // written to THR, not yet taken by the device
    bool tx_drained_ = true;                // the host's output queue was seen empty
};

// The device at `path`, opened through the system's own calls, its waits
// ending on `ticks`.
std::unique_ptr<Uart> open_system_tty(const std::string& path, TickSchedule& ticks);

}  // namespace bklink::tty
