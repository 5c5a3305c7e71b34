// The tty backend: a POSIX serial device presented as the 8250 of
// link/uart.hpp.
//
// The register model (TtyUart) and the device mapping (TtyPorts) are written
// once, against TtySystem: the handful of system calls they make, each
// reporting the system's error code.  tty_posix.cpp implements TtySystem over
// termios, ioctl and poll; the tests put a fake in its place where a pty
// cannot show the behaviour (modem lines, error marks, rates, consoles).
// This header includes no platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/uart.hpp"

namespace bklink::tty {

// What a path names, as far as opening it is concerned.
struct DeviceId {
    bool is_char_device = false;
    std::uint64_t rdev = 0;  // device number of a character device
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

    // open() for reading and writing, not as controlling terminal,
    // non-blocking, close-on-exec.
    virtual int open(const std::string& path, int& fd) = 0;
    virtual void close(int fd) = 0;
    // 0 when `fd` is a terminal, else ENOTTY.
    virtual int check_terminal(int fd) = 0;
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

    // TIOCMGET's CTS.  ENOTTY or EINVAL: the device has no modem lines.
    virtual int modem_status(int fd, bool& cts) = 0;
    // TIOCMBIS (on) or TIOCMBIC (off) of `which` (lines::RTS, lines::DTR).
    virtual int set_modem_lines(int fd, unsigned which, bool on) = 0;
    // TIOCOUTQ: bytes written but not yet handed on by the host.
    virtual int output_queue(int fd, std::size_t& bytes) = 0;
    // The driver's count of received bytes lost to overruns (the UART's
    // and the driver's buffer).  ENOTTY or EINVAL: the driver keeps none.
    virtual int overrun_count(int fd, std::uint64_t& count) = 0;

    // read() of what is there.  EAGAIN: nothing yet.  0 with `got` 0: the
    // device hung up.
    virtual int read(int fd, std::uint8_t* buffer, std::size_t size, std::size_t& got) = 0;
    // write() until everything is written or the device takes no more
    // (EAGAIN is then not an error: `written` says how much went).
    virtual int write(int fd, const std::uint8_t* data, std::size_t size, std::size_t& written) = 0;

    // poll() for input (or a hang-up) for at most `timeout_ms`.  0 when the
    // time is up or something is there; EINTR when a signal came.
    virtual int wait_input(int fd, int timeout_ms) = 0;
    // nanosleep(); 0, or EINTR when a signal came.
    virtual int sleep_us(long duration_us) = 0;
};

// The system's own calls.
std::unique_ptr<TtySystem> make_posix_tty_system();

// Bit/s for a divisor of the 1.8432 MHz UART clock, rounded to the nearest
// (13 gives 8862).  0 for the divisor 0, which no device can run.
long rate_for_divisor(int divisor);

// Whether a device that applies `got_bps` for `asked_bps` is close enough:
// within 2 %, what a UART at the far end tolerates with margin.
bool rate_within_tolerance(long asked_bps, long got_bps);

// The names of /sys/class/tty/console/active as device paths under /dev.
std::vector<std::string> console_device_paths(const std::string& active_list);

// One serial device as an 8250.
//
// Opening: the path is checked against the active consoles before it is
// opened (a console is never opened), then opened, checked to be a terminal,
// taken exclusively, set raw with HUPCL off, and DTR and RTS are dropped at
// once (MCR reads 0, as after the chip's reset).  Throws PortError; nothing
// stays open after a throw.
//
// Registers:
// - LCR, DLL, DLM record the divisor; an LCR write with DLAB clear applies
//   115200/divisor bit/s if the divisor changed.  The rate is read back: a
//   refusal throws PortError(rate_refused), a rate more than 2 % off
//   PortError(rate_off).  Every LCR value gives 8N1; the programs use no
//   other.
// - MCR bit RTS drives RTS.  DTR stays off whatever MCR holds.  Without
//   modem lines (a pty) MCR writes only change what MCR reads back.
// - MSR shows CTS, or CTS on without modem lines.
// - LSR: DR while a received byte waits; FE when that byte came with a
//   framing (or parity) mark; OE when the driver counted a lost byte since
//   the last one was taken.  Reading LSR clears OE and FE, reading RBR takes
//   the byte.  THRE and TEMT once everything written has left the host's
//   output queue.
// - IER, FCR/IIR and the scratch register are kept for reading back only.
//
// Waiting: a read that repeats the read before it (same register, nothing
// between) and would return the same value sleeps briefly first: up to 5 ms
// for input, growing steps of 0.1-2 ms for THRE or CTS.  Each wait looks at
// the interruption note first and after, and every read throws Interrupted
// once a signal has come.  Writes never throw Interrupted, so a run that was
// interrupted can still drop RTS.
//
// Loss: a device that hung up or went away (EIO, ENXIO, a read of 0 bytes)
// throws LineLost from the access that finds it and from every access
// after, except MCR writes, which then do nothing.
class TtyUart : public Uart {
  public:
    TtyUart(TtySystem& sys, std::string device);
    ~TtyUart() override;
    TtyUart(const TtyUart&) = delete;
    TtyUart& operator=(const TtyUart&) = delete;

    std::uint8_t read(int offset) override;
    void write(int offset, std::uint8_t value) override;

    const std::string& device() const { return device_; }
    bool has_modem_lines() const { return has_modem_lines_; }

  private:
    std::uint8_t read_register(int offset);
    std::uint8_t line_status();
    std::uint8_t modem_status();
    static bool awaits_input(int offset, std::uint8_t value);
    void wait_for_change(int offset, std::uint8_t value);
    void apply_divisor();
    bool latch_byte();
    bool decode_one();
    bool transmitter_empty();
    void send_pending();
    [[noreturn]] void lost(int error);
    void check(int error);

    TtySystem& sys_;
    std::string device_;
    int fd_ = -1;
    bool has_modem_lines_ = false;
    bool counts_overruns_ = false;
    std::uint64_t overruns_seen_ = 0;
    bool lost_ = false;
    int lost_error_ = 0;

    std::uint8_t lcr_ = 0;
    std::uint8_t dll_ = 0;
    std::uint8_t dlm_ = 0;
    std::uint8_t ier_ = 0;
    std::uint8_t fcr_ = 0;
    std::uint8_t mcr_ = 0;
    std::uint8_t scratch_ = 0;
    int applied_divisor_ = -1;

    std::deque<std::uint8_t> raw_;  // read from the device, marks not yet decoded
    std::uint8_t rbr_ = 0;
    bool dr_ = false;
    bool fe_ = false;
    bool oe_ = false;

    std::vector<std::uint8_t> tx_pending_;  // written to THR, not yet taken by the device
    bool tx_drained_ = true;                // the host's output queue was seen empty

    int last_read_offset_ = -1;  // the register of the last access if it was a read
    std::uint8_t last_read_value_ = 0;
    long step_us_ = 0;  // the next THRE or CTS wait
};

// Reads an environment variable; nullptr when unset.
using Getenv = std::function<const char*(const char*)>;

// The device that stands for the UART at `base`: BKLINK_COM2 for COM2,
// BKLINK_COM1 for any other base; /dev/ttyS1 and /dev/ttyS0 when unset or
// empty.  Returned as given (`ioport` included).
std::string device_for_base(int base, const Getenv& getenv);

// The word that asks for direct I/O at the base instead of a device.
constexpr const char* IOPORT_WORD = "ioport";

// COM1 and COM2 as tty devices, opened on first use.  `ioport` as a
// device opens the base in `direct`, or gives PortError(no_direct_io)
// without it.
class TtyPorts : public Ports {
  public:
    TtyPorts(TtySystem& sys, Getenv getenv, Ports* direct = nullptr)
        : sys_(sys), getenv_(std::move(getenv)), direct_(direct) {}
    Uart& open(int base) override;

  private:
    TtySystem& sys_;
    Getenv getenv_;
    Ports* direct_;
    std::map<int, std::unique_ptr<TtyUart>> uarts_;
};

}  // namespace bklink::tty
