// The tty backend (TtyUart and the register model under it, opened through
// ConfiguredPorts as the programs open it)
// over scripted system calls whose every result the fuzzer chooses: errors
// of every kind, EINTR with and without a signal, a full device, short
// writes, reads in odd chunks that split the driver's error marks, a queue
// that does not drain, a device that vanishes.  The register accesses are
// the link's: out_port's and in_port's loops, and single accesses between.
//
// What must hold, whatever the system answers:
// - no exception leaves an access: a failure shows in the UART's problem(),
//   a signal in the note, and the link, which looks at both after every
//   access, ends the run there;
// - every byte written to THR reaches the device once, in order, and
//   nothing else does; a byte still on its way when the run ends is lost
//   only where the run ended early (a lost line, a signal, a refused
//   divisor; a refused open is a PortError of the port chooser's);
// - THRE shows only once every byte has reached the device and, with modem
//   lines, the device has reported its queue empty since; TEMT only with
//   THRE, once the device has reported its queue empty and a drain has
//   ended since the last write; without modem lines a THR write
//   returns only once the device has taken the byte, waiting for room
//   between its tries (no write again to a full device without a wait);
//   with modem lines it never waits;
// - every received byte is seen once, in order, FE exactly on the bytes
//   that came with a framing mark, OE exactly where the driver counted an
//   overrun, and no error bit without a byte;
// - no wait follows a signal, and RTS can still be dropped after it; every
//   wait is bounded (0.1 s for room, a tick for input), so that a signal
//   that came just before one is seen in time;
// - a lost line only after the device failed a call, a rate problem only
//   from an access that set a divisor; from then on the problem stays as it
//   was first reported, every read gives 0 and nothing reaches the device;
// - RTS follows MCR on a device with modem lines, DTR stays off, and a
//   device without them sees no modem-line call; what opening refused is
//   closed again, and so is the device at the end;
// - where the driver counts CTS changes, MSR shows the device's CTS at
//   every look, however the count moved;
// - an 8250's FIFO trigger is 1 byte while the port is open, and what it
//   was once the port has closed.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fake_tree.hpp"
#include "fuzz_interrupt.hpp"
#include "interrupt.hpp"
#include "ports.hpp"
#include "tty.hpp"
#include "tty_case.hpp"

namespace bklink::fuzz {
namespace {

using tty::DeviceId;
using tty::TtySystem;
namespace lines = tty::lines;

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "\ninvariant broken: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        broken(what);
    }
}

const char* const DEVICE = "/dev/ttyUSB0";
const char* const DEFAULT_DEVICE = "/dev/ttyS0";
constexpr int FD = 9;

// The errors an answer of 0xF0 and up chooses from.
constexpr int ERRORS[] = {EIO, ENXIO, ENODEV, ENOTTY, EINVAL, EBADF, EPIPE, EINTR, EPERM};
constexpr std::size_t N_ERRORS = sizeof ERRORS / sizeof ERRORS[0];
// How a vanished device fails every call.
constexpr int GONE[] = {EIO, ENXIO, ENODEV};
// What a step of opening fails with.
constexpr int OPEN_ERRORS[] = {EIO, ENXIO, EACCES, EBUSY, ENOENT, EPERM, EWOULDBLOCK, ENOLCK};
constexpr std::uint8_t FIRST_ERROR = 0xF0;
constexpr int SIGNALS[] = {2, 15, 1};  // SIGINT, SIGTERM, SIGHUP

// The bytes as the driver puts them in the data (PARMRK), and what the
// backend must make of them.
struct Decoded {
    std::uint8_t byte;
    bool framing;
};

Bytes encode(const std::vector<TtyIncoming>& incoming, std::vector<Decoded>& decoded) {
    Bytes raw;
    for (const TtyIncoming& in : incoming) {
        switch (in.mark) {
            case TtyIncoming::plain:
                raw.push_back(in.byte);
                if (in.byte == 0xFF) {
                    raw.push_back(0xFF);
                }
                decoded.push_back({in.byte, false});
                break;
            case TtyIncoming::framing:
                raw.insert(raw.end(), {0xFF, 0x00, in.byte});
                decoded.push_back({in.byte, true});
                break;
            case TtyIncoming::loose_escape: {
                const std::uint8_t next = in.byte == 0x00 || in.byte == 0xFF ? 0x01 : in.byte;
                raw.insert(raw.end(), {0xFF, next});
                decoded.push_back({0xFF, false});
                decoded.push_back({next, false});
                break;
            }
        }
    }
    return raw;
}

// The system calls, answering as the case says.  Answers (one byte each,
// per call, in order; a call whose answers are used up succeeds):
//   write         0 nothing goes (full); 1-0xEF at most that many bytes go
//   read          0 nothing there (EAGAIN); 1-0xEF at most that many bytes;
//                 0xF0 end of file (a hang-up)
//   wait_output   % 8: 0-2 room, 3 time up, 4 EINTR, 5 a signal, 6 EIO, 7 ENXIO
//   wait_input    % 8: 0-4 done (with 0x08 set: nothing there), 5 EINTR,
//                 6 a signal, 7 EIO
//   drain         % 4: 0-1 done, 2 EINTR, 3 a signal
//   sleep         % 8: 0-5 done, 6 EINTR, 7 a signal
//   output_queue  0 empty; 1-0xEF that many bytes queued
//   modem_status  0 CTS on; 1-0xEF CTS off (where the driver counts CTS
//                 changes: CTS as it is)
//   cts_changes   0 no change; 1-0xEF that many changes of CTS
//   overrun_count 0 no new overrun; 1-0xEF that many more
//   rate          0 as asked; 1 1.9 % fast; 2 2.1 % slow; 3 9600 whatever
//                 was asked; 4 set_rate refuses (EINVAL); 5 get_rate fails
// and from 0xF0 (0xF1 for read) ERRORS.  Opening answers as open_step
// says; from vanish_at_call on, every call on the device fails.
class FuzzTty : public TtySystem {
  public:
    explicit FuzzTty(const TtyCase& c) : c_(c) { raw_in_ = encode(c.incoming, decoded); }

    std::vector<Decoded> decoded;  // what the backend must receive
    Bytes device_out;              // what reached the device

    // What the harness tells the fake, and what the fake saw.
    bool opened = false;  // opening is over
    bool in_thr_write = false;
    bool modem_found = false;  // opening found modem lines
    int failures = 0;          // calls that failed or hung up
    int opens = 0;
    int closes = 0;
    int fd_calls = 0;
    bool rts = false;
    bool queue_empty_since_write = true;
    bool drained_since_write = true;
    std::vector<bool> overrun_seen;  // per overrun_count after opening: whether it counted more

    int stat_device(const std::string& path, DeviceId& id) override {
        if (path != DEVICE && path != DEFAULT_DEVICE) {
            // the consoles: /dev/console, and what the list names
            if (c_.open_step == a_console && path == "/dev/ttyS9") {
                id = {true, RDEV};
                return 0;
            }
            return ENOENT;
        }
        if (c_.open_step == stat_fails) {
            return fail_open();
        }
        id = {c_.open_step != not_a_device, RDEV};
        return 0;
    }
    std::string active_consoles() override { return "tty0 ttyS9\n"; }
    std::vector<DeviceId> standard_terminals() override { return {}; }
    // No process holds the device, and there is no lock folder.
    SystemTree& tree() override { return tree_; }
    bool is_controlling_terminal(int fd) override {
        on_device(fd);
        return false;
    }

    int open(const std::string& /*path*/, int& fd) override {
        if (c_.open_step == open_fails) {
            return fail_open();
        }
        ++opens;
        fd = FD;
        return 0;
    }
    void close(int fd) override {
        check(fd == FD && closes < opens, "closed what is not open");
        ++closes;
    }
    int check_terminal(int fd) override {
        on_device(fd);
        return c_.open_step == not_a_terminal ? ENOTTY : 0;
    }
    bool is_pty_master(int fd) override {
        on_device(fd);
        return c_.open_step == a_pty_master;
    }
    int take_exclusive(int fd) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        return c_.open_step == exclusive_fails ? fail_open() : 0;
    }
    void release_exclusive(int fd) override { on_device(fd); }
    int set_raw(int fd) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        return c_.open_step == raw_fails ? fail_open() : 0;
    }
    void request_low_latency(int fd) override { on_device(fd); }
    bool counts_cts_changes(int fd) override {
        on_device(fd);
        return c_.counts_cts;
    }
    int cts_changes(int fd, std::uint64_t& count) override {
        check(c_.counts_cts && modem_found, "a CTS count asked of a driver that keeps none");
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        const std::uint8_t a = next(call_cts_changes);
        if (a >= FIRST_ERROR) {
            return error(a);
        }
        cts_count_ += a;
        cts_ = a % 2 == 0 ? cts_ : !cts_;
        count = cts_count_;
        return 0;
    }
    // The trigger is the driver's (sysfs), not the descriptor's: it stays
    // within reach when the device fails.
    int rx_trigger(int fd, int& bytes) override {
        check(fd == FD && closes < opens, "a call on a descriptor that is not open");
        bytes = trigger;
        return c_.has_rx_trigger ? 0 : ENOENT;
    }
    int set_rx_trigger(int fd, int bytes) override {
        check(fd == FD && closes < opens, "a call on a descriptor that is not open");
        check(c_.has_rx_trigger, "set a FIFO trigger that the driver does not have");
        trigger = bytes;
        return 0;
    }
    bool device_cts() const { return cts_; }
    int trigger = RX_TRIGGER_BEFORE;  // the FIFO trigger as the driver has it

    int set_rate(int fd, long rate_bps) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        const std::uint8_t a = next(call_rate);
        if (a >= FIRST_ERROR) {
            return error(a);
        }
        rate_answer_ = a % 6;
        if (rate_answer_ == 4) {
            ++failures;
            return EINVAL;
        }
        rate_set_ = rate_bps;
        return 0;
    }
    int get_rate(int fd, long& rate_bps) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        switch (rate_answer_) {
            case 1:
                rate_bps = rate_set_ + rate_set_ * 19 / 1000;
                break;
            case 2:
                rate_bps = rate_set_ - rate_set_ * 21 / 1000;
                break;
            case 3:
                rate_bps = 9600;
                break;
            case 5:
                ++failures;
                return EIO;
            default:
                rate_bps = rate_set_;
                break;
        }
        return 0;
    }

    int modem_status(int fd, bool& cts) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        if (!opened) {
            if (c_.open_step == modem_status_fails) {
                return fail_open();
            }
            modem_found = c_.modem_lines;
            cts = true;
            return c_.modem_lines ? 0 : (c_.open_error % 2 == 0 ? ENOTTY : EINVAL);
        }
        check(modem_found, "asked for CTS on a device without modem lines");
        const std::uint8_t a = next(call_modem_status);
        if (a >= FIRST_ERROR) {
            return error(a);
        }
        if (!c_.counts_cts) {
            cts_ = a == 0;
        }
        cts = cts_;
        return 0;
    }
    int set_modem_lines(int fd, unsigned which, bool on) override {
        check(modem_found, "drove a modem line of a device without them");
        check(!on || (which & lines::DTR) == 0, "raised DTR");
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        if (!opened && c_.open_step == modem_lines_fail) {
            return fail_open();
        }
        if ((which & lines::RTS) != 0) {
            rts = on;
        }
        return 0;
    }

    int output_queue(int fd, std::size_t& bytes) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        const std::uint8_t a = next(call_output_queue);
        if (a >= FIRST_ERROR) {
            return error(a);
        }
        bytes = a;
        queue_empty_since_write = queue_empty_since_write || a == 0;
        return 0;
    }
    int drain(int fd) override {
        check(!in_thr_write, "drained within a THR write");
        check(queue_empty_since_write || !modem_found,
              "drained before the device's queue was empty");
        before_wait();
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        const std::uint8_t a = next(call_drain);
        if (a >= FIRST_ERROR) {
            return error(a);
        }
        switch (a % 4) {
            case 2:
                return EINTR;
            case 3:
                return signal();
            default:
                drained_since_write = true;
                return 0;
        }
    }
    int overrun_count(int fd, std::uint64_t& count) override {
        if (const int e = on_device(fd); e != 0) {
            if (opened) {
                overrun_seen.push_back(false);
            }
            return e;
        }
        if (!opened) {
            count = overruns_;
            return c_.counts_overruns ? 0 : ENOTTY;
        }
        const std::uint8_t a = next(call_overrun_count);
        if (a >= FIRST_ERROR) {
            overrun_seen.push_back(false);
            return error(a);
        }
        overruns_ += a;
        count = overruns_;
        overrun_seen.push_back(a != 0);
        return 0;
    }

    int read(int fd, std::uint8_t* buffer, std::size_t size, std::size_t& got) override {
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        const std::uint8_t a = next(call_read);
        if (a == FIRST_ERROR) {
            ++failures;
            got = 0;
            return 0;
        }
        if (a > FIRST_ERROR) {
            return error(a);
        }
        std::size_t n = std::min(size, raw_in_.size() - in_pos_);
        if (answered(call_read)) {
            n = std::min<std::size_t>(n, a);
        }
        if (n == 0) {
            return EAGAIN;
        }
        std::copy(raw_in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
                  raw_in_.begin() + static_cast<std::ptrdiff_t>(in_pos_ + n), buffer);
        in_pos_ += n;
        got = n;
        return 0;
    }
    int write(int fd, const std::uint8_t* data, std::size_t size, std::size_t& written) override {
        check(size > 0, "an empty write");
        check(!(in_thr_write && !modem_found && last_write_short_ && !room_since_write_),
              "wrote again to a full device without waiting for room");
        if (const int e = on_device(fd); e != 0) {
            return e;
        }
        const std::uint8_t a = next(call_write);
        if (a >= FIRST_ERROR) {
            return error(a);
        }
        written = answered(call_write) ? std::min<std::size_t>(size, a) : size;
        device_out.insert(device_out.end(), data, data + written);
        last_write_short_ = written < size;
        room_since_write_ = false;
        if (written > 0) {
            queue_empty_since_write = false;
            drained_since_write = false;
        }
        return 0;
    }

    int wait_output(int fd, int timeout_ms) override {
        check(in_thr_write && !modem_found,
              "waited for room outside a THR write of a device without modem lines");
        check(timeout_ms > 0 && timeout_ms <= 100, "a wait for room beyond 0.1 s");
        before_wait();
        if (const int e = on_device(fd); e != 0) {
            return EIO;
        }
        switch (next(call_wait_output) % 8) {
            case 3:
                return ETIMEDOUT;
            case 4:
                return EINTR;
            case 5:
                return signal();
            case 6:
                ++failures;
                return EIO;
            case 7:
                ++failures;
                return ENXIO;
            default:
                room_since_write_ = true;
                return 0;
        }
    }
    int wait_input(int fd, long timeout_us, bool& ready) override {
        check(timeout_us > 0 && timeout_us < 55'000, "a wait for input of a tick or more");
        before_wait();
        if (const int e = on_device(fd); e != 0) {
            return EIO;
        }
        const std::uint8_t a = next(call_wait_input);
        switch (a % 8) {
            case 5:
                return EINTR;
            case 6:
                return signal();
            case 7:
                ++failures;
                return EIO;
            default:
                // Nothing there: bytes still to come come after the wait.
                ready = (a & 0x08) == 0;
                return 0;
        }
    }
    int sleep_us(long duration_us) override {
        check(duration_us > 0 && duration_us < 55'000, "a sleep of a tick or more");
        before_wait();
        switch (next(call_sleep) % 8) {
            case 6:
                return EINTR;
            case 7:
                return signal();
            default:
                return 0;
        }
    }

    int signal_sent() const { return signal_sent_; }

    static constexpr int RX_TRIGGER_BEFORE = 8;

  private:
    static constexpr std::uint64_t RDEV = 0xBC00;

    // Every call on the descriptor: once the device has vanished, it fails.
    int on_device(int fd) {
        check(fd == FD && closes < opens, "a call on a descriptor that is not open");
        ++fd_calls;
        if (c_.vanish_at_call != 0 && fd_calls >= c_.vanish_at_call) {
            ++failures;
            return GONE[c_.vanish_error % 3];
        }
        return 0;
    }
    int fail_open() {
        ++failures;
        return OPEN_ERRORS[c_.open_error % (sizeof OPEN_ERRORS / sizeof OPEN_ERRORS[0])];
    }
    int error(std::uint8_t answer) {
        ++failures;
        return ERRORS[(answer - FIRST_ERROR) % N_ERRORS];
    }
    void before_wait() const { check(pending_interrupt() == 0, "waited again after a signal"); }
    int signal() {
        signal_sent_ = SIGNALS[signals_ % 3];
        ++signals_;
        note_signal(signal_sent_);
        return EINTR;
    }
    // The next answer for `call`: 0 once its answers are used up.
    std::uint8_t next(TtyCall call) {
        const Bytes& answers = c_.answers[call];
        if (pos_[call] < answers.size()) {
            last_answered_[call] = true;
            return answers[pos_[call]++];
        }
        last_answered_[call] = false;
        return 0;
    }
    bool answered(TtyCall call) const { return last_answered_[call]; }

    const TtyCase& c_;
    bklink::testing::FakeTree tree_ = [] {
        bklink::testing::FakeTree t;
        t.create_error = ENOENT;
        return t;
    }();
    std::array<std::size_t, TTY_CALLS> pos_{};
    std::array<bool, TTY_CALLS> last_answered_{};
    Bytes raw_in_;
    std::size_t in_pos_ = 0;
    std::uint64_t overruns_ = 3;  // counted before the port was opened
    long rate_set_ = 0;
    int rate_answer_ = 0;
    bool last_write_short_ = false;
    bool room_since_write_ = false;
    int signals_ = 0;
    int signal_sent_ = 0;
    bool cts_ = true;
    std::uint64_t cts_count_ = 0;
};

// The link's side: the accesses, and the checks after each.
class Link {
  public:
    Link(FuzzTty& sys, Uart& uart) : sys_(sys), uart_(uart) {}

    void run(const std::vector<TtyOp>& ops) {
        for (const TtyOp& op : ops) {
            step(op);
        }
        // The end: whatever is still on its way in or out goes, once the
        // answers are used up.
        for (int i = 0; i < 5000; ++i) {
            const bool thre = (lsr() & bits::LSR_THRE) != 0;
            if (dr_) {
                rbr();
            } else if (thre && all_in()) {
                break;
            }
        }
        check(all_in(), "a received byte was never seen");
        check(sys_.device_out == thr_, "a byte written to THR never reached the device");
    }

    // The run ended early (Stopped): what the state left behind must be.
    void after_stop() {
        if (const PortProblem* problem = uart_.problem(); problem != nullptr) {
            if (problem->fault == PortFault::lost) {
                check(sys_.failures > 0, "a lost line from a device that never failed");
            } else {
                check(lcr_written_, "a port problem from an access that set no divisor");
            }
            const PortProblem first = *problem;
            const int calls = sys_.fd_calls;
            for (const int offset : {reg::LSR, reg::RBR, reg::MSR}) {
                check(uart_.read(offset) == 0, "a read after the problem gave a value");
            }
            uart_.write(reg::THR, 0);
            uart_.write(reg::MCR, 0);
            check(sys_.fd_calls == calls, "the device was touched after its problem");
            check(uart_.problem() == problem && problem->fault == first.fault &&
                      problem->os_error == first.os_error,
                  "the problem changed after it was reported");
        } else {
            check(pending_interrupt() != 0 && pending_interrupt() == sys_.signal_sent(),
                  "a run ended without a signal or a problem");
            uart_.write(reg::MCR, 0);  // a run that was interrupted can still drop RTS
            const PortProblem* found = uart_.problem();
            check(found == nullptr || (found->fault == PortFault::lost && sys_.failures > 0),
                  "dropping RTS after a signal found a problem that is none");
        }
        check_sent();
    }

    // What the link looks at after every access ends the run.
    struct Stopped {};

  private:
    void step(const TtyOp& op) {
        switch (op.kind) {
            case TtyOp::write_thr:
                thr(op.arg);
                break;
            case TtyOp::send: {
                bool cts = false;
                for (int i = 0; i < 64 && !cts; ++i) {
                    cts = (msr() & bits::MSR_CTS) != 0;
                }
                bool thre = false;
                for (int i = 0; cts && i < 64 && !thre; ++i) {
                    thre = (lsr() & bits::LSR_THRE) != 0;
                }
                if (thre) {
                    thr(op.arg);
                }
                break;
            }
            case TtyOp::read_lsr:
                lsr();
                break;
            case TtyOp::read_rbr:
                if (dr_) {
                    rbr();
                } else {
                    lsr();
                }
                break;
            case TtyOp::read_msr:
                msr();
                break;
            case TtyOp::write_mcr:
                mcr(op.arg & (bits::MCR_RTS | bits::MCR_DTR));
                break;
            case TtyOp::receive:
                mcr(bits::MCR_RTS);
                for (int i = 0; i < 64 && !dr_; ++i) {
                    lsr();
                }
                if (dr_) {
                    rbr();
                }
                mcr(0);
                break;
            case TtyOp::set_divisor: {
                const std::uint16_t divisor = DIVISORS[op.arg % DIVISORS.size()];
                lcr_written_ = true;
                write(reg::LCR, bits::LCR_DLAB);
                write(reg::DLL, static_cast<std::uint8_t>(divisor & 0xFF));
                write(reg::DLM, static_cast<std::uint8_t>(divisor >> 8));
                write(reg::LCR, bits::LCR_8N1);
                lcr_written_ = false;
                break;
            }
            case TtyOp::other: {
                // DLAB stays clear: with it, THR and RBR would be the latch.
                constexpr int OFFSETS[] = {reg::IER, 2, reg::LCR, 7};
                const int offset = OFFSETS[op.arg & 3];
                if ((op.arg & 4) != 0) {
                    read(offset);
                } else {
                    lcr_written_ = offset == reg::LCR;
                    write(offset, static_cast<std::uint8_t>((op.arg >> 3) & 0x1F));
                    lcr_written_ = false;
                }
                break;
            }
            case TtyOp::read_lsr_n:
                for (int i = 0; i < op.arg % 16; ++i) {
                    lsr();
                }
                break;
        }
    }

    // One register access, and after it what the link looks at: the
    // UART's problem and the note.  Either ends the run.
    template <typename Access>
    std::uint8_t access(Access body) {
        const std::uint8_t value = body();
        if (uart_.problem() != nullptr || pending_interrupt() != 0) {
            throw Stopped{};
        }
        return value;
    }
    std::uint8_t read(int offset) {
        return access([&] { return uart_.read(offset); });
    }
    void write(int offset, std::uint8_t value) {
        access([&] {
            uart_.write(offset, value);
            return std::uint8_t{0};
        });
    }

    std::uint8_t lsr() {
        const std::uint8_t value = read(reg::LSR);
        const std::uint8_t errors = value & (bits::LSR_OE | bits::LSR_FE);
        if ((value & bits::LSR_DR) != 0) {
            errors_ = dr_ ? errors_ | errors : errors;
            dr_ = true;
        } else {
            check(!dr_, "DR went off with the byte not read");
            check(errors == 0, "OE or FE without a byte");
        }
        if ((value & bits::LSR_THRE) != 0) {
            check(sys_.device_out == thr_, "THRE with a byte not yet at the device");
            check(sys_.queue_empty_since_write || !sys_.modem_found,
                  "THRE before the device's queue was empty");
        }
        if ((value & bits::LSR_TEMT) != 0) {
            check((value & bits::LSR_THRE) != 0, "TEMT without THRE");
            check(sys_.queue_empty_since_write && sys_.drained_since_write,
                  "TEMT before the device's queue was empty and its drain done");
        }
        check_sent();
        return value;
    }
    void rbr() {
        const std::uint8_t byte = read(reg::RBR);
        dr_ = false;
        check(seen_ < sys_.decoded.size(), "a byte that never came");
        const Decoded& want = sys_.decoded[seen_];
        check(byte == want.byte, "a received byte changed");
        check(((errors_ & bits::LSR_FE) != 0) == want.framing, "FE on the wrong byte");
        const bool overrun = seen_ < sys_.overrun_seen.size() && sys_.overrun_seen[seen_];
        check(((errors_ & bits::LSR_OE) != 0) == overrun, "OE on the wrong byte");
        ++seen_;
    }
    std::uint8_t msr() {
        const std::uint8_t value = read(reg::MSR);
        check(sys_.modem_found || value == bits::MSR_CTS, "CTS off without modem lines");
        check(!sys_.modem_found || ((value & bits::MSR_CTS) != 0) == sys_.device_cts(),
              "MSR shows a CTS that the device does not have");
        return value;
    }
    void mcr(std::uint8_t value) {
        write(reg::MCR, value);
        check(!sys_.modem_found || sys_.rts == ((value & bits::MCR_RTS) != 0),
              "RTS does not follow MCR");
    }
    void thr(std::uint8_t byte) {
        thr_.push_back(byte);
        sys_.in_thr_write = true;
        write(reg::THR, byte);
        sys_.in_thr_write = false;
        check(sys_.modem_found || sys_.device_out == thr_,
              "a THR write without modem lines returned before the device took the byte");
        check_sent();
    }

    // What reached the device is what was written to THR, or the start of it.
    void check_sent() const {
        const Bytes& out = sys_.device_out;
        check(out.size() <= thr_.size() && std::equal(out.begin(), out.end(), thr_.begin()),
              "the device got bytes that were not written to THR");
    }
    bool all_in() const { return seen_ == sys_.decoded.size(); }

    FuzzTty& sys_;
    Uart& uart_;
    Bytes thr_;  // every byte written to THR
    std::size_t seen_ = 0;
    bool dr_ = false;  // LSR has shown DR; RBR not read since
    std::uint8_t errors_ = 0;
    bool lcr_written_ = false;  // the access under way writes LCR
};

void run_one(const TtyCase& c) {
    clear_signal();
    FuzzTty sys(c);
    {
        const Getenv getenv = [&c](const char* name) -> const char* {
            if (std::string(name) != "BKLINK_COM1" || c.name == TtyCase::unset) {
                return nullptr;
            }
            return c.name == TtyCase::ioport ? IOPORT_WORD : DEVICE;
        };
        // A device without modem lines has none to fail at.
        const bool refused =
            c.name == TtyCase::ioport ||
            (c.open_step != opens && (c.modem_lines || c.open_step != modem_lines_fail));
        const OpenDevice open_tty = [&sys](const std::string& device) {
            return std::make_unique<tty::TtyUart>(sys, device);
        };
        ConfiguredPorts ports({{"/dev/ttyS0", "/dev/ttyS1"}, open_tty, nullptr}, getenv);
        PortProblem problem;
        Uart* uart = nullptr;
        try {
            uart = ports.open(COM1_BASE, problem);
        } catch (const std::exception& e) {
            broken(std::string("an exception out of opening: ") + e.what());
        }
        if (uart == nullptr) {
            check(refused || sys.failures > 0, "a port refused for nothing");
            check(sys.closes == sys.opens, "a refused port stays open");
            check(sys.trigger == FuzzTty::RX_TRIGGER_BEFORE, "a refused port set the trigger");
            return;
        }
        check(!refused, "opened what should have been refused");
        check(!c.has_rx_trigger || sys.trigger == 1,
              "the FIFO trigger is not 1 byte while the port is open");
        sys.opened = true;
        Link link(sys, *uart);
        try {
            link.run(c.ops);
        } catch (const Link::Stopped&) {
            link.after_stop();
        } catch (const std::exception& e) {
            broken(std::string("an exception out of an access: ") + e.what());
        }
    }
    check(sys.closes == sys.opens, "the device was not closed");
    check(sys.trigger == FuzzTty::RX_TRIGGER_BEFORE, "the FIFO trigger was not put back");
}

}  // namespace
}  // namespace bklink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bklink::fuzz::Reader in(data, size);
    bklink::fuzz::run_one(bklink::fuzz::read_tty_case(in));
    return 0;
}
