// The tty backend's device mapping under the shared register model, over
// the system calls of TtySystem.
#include <algorithm>
#include <cerrno>
#include <sstream>

#include "interrupt.hpp"
#include "tty.hpp"

namespace bklink::tty {

namespace {

// PARMRK's escape byte: 0xFF 0x00 X is X received with a framing or parity
// error (X = 0 also for a break), 0xFF 0xFF is a received 0xFF.
constexpr std::uint8_t MARK_ESCAPE = 0xFF;
constexpr std::uint8_t MARK_ERROR = 0x00;

// How long a repeated read waits.  Input wakes poll() at once, so its wait
// can be long: it ends as the next tick starts (the model sees to that), so
// that a receive time-out ends with the tick that ends it, and lasts at most
// 20 ms, so that a signal that came just before it is seen in time.  Without
// the tick's start it stays well under a tick, so a receive time-out ends
// within the tick it falls in.  THRE and CTS have no event to wake on: the
// first steps are short so that a change right away costs little (a byte
// takes 87 us at 115200 bit/s), later ones longer so that a long wait costs
// almost no CPU.
constexpr long INPUT_WAIT_US = 20'000;
constexpr long INPUT_WAIT_UNTIMED_US = 5'000;
// Room to write wakes poll() at once; the bound only lets a signal that came
// just before the poll end the run in time.
constexpr int OUTPUT_WAIT_MS = 20;
// How early THRE may show on a device without modem lines: up to 6 ms, a
// wake-up 2 ms before THR frees, so that it hands over 4 ms of bytes (four
// at 9600 bit/s, fifteen at 38400) and may come 2 ms late.  The countdown
// runs that little ahead of the line.  With 2 ms of bytes a wake-up, a 64 KB
// file at 9600 bit/s took 0.0106 of the wall time in CPU, with 4 ms 0.0079:
// the wake-ups are what costs.
constexpr TransmitLead PTY_LEAD{6000, 2000};
constexpr long STEP_FIRST_US = 100;
constexpr long STEP_LONGEST_US = 2000;
// poll() returns at once for input that is already there.
constexpr WaitRule waits_for(const TickSchedule* ticks) {
    return {STEP_FIRST_US, STEP_LONGEST_US, true,
            ticks != nullptr ? INPUT_WAIT_US : INPUT_WAIT_UNTIMED_US};
}

// The FIFO trigger that hands each received byte on at once.
constexpr int RX_TRIGGER_BYTES = 1;

// Bytes taken from the device in one read().
constexpr std::size_t READ_CHUNK_BYTES = 256;

bool device_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}
bool not_supported(int error) {
    return error == ENOTTY || error == EINVAL;
}

PortFault open_fault(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return PortFault::permission;
        case ENOENT:
        case ENOTDIR:
        case ENXIO:  // a device node whose hardware is absent
        case ENODEV:
            return PortFault::not_found;
        case EBUSY:
            return PortFault::busy;
        default:
            return PortFault::setup;
    }
}

}  // namespace

std::vector<std::string> console_device_paths(const std::string& active_list) {
    std::vector<std::string> paths;
    std::istringstream names(active_list);
    std::string name;
    while (names >> name) {
        // sysfs writes a '/' in a device name as '!'.
        std::replace(name.begin(), name.end(), '!', '/');
        paths.push_back("/dev/" + name);
    }
    return paths;
}

TtyUart::TtyUart(TtySystem& sys, std::string path, TickSchedule* ticks)
    : EmulatedUart(std::move(path), waits_for(ticks), ticks), sys_(sys), lock_(sys.tree()) {
    DeviceId id;
    if (const int error = sys_.stat_device(device(), id); error != 0) {
        throw PortError(open_fault(error), device(), error);
    }
    if (!id.is_char_device) {
        throw PortError(PortFault::not_serial, device(), ENOTTY);
    }
    // Checked before opening: even an open raises DTR and RTS on the
    // console's line.  /dev/console is the console whichever device it is.
    std::vector<std::string> consoles = console_device_paths(sys_.active_consoles());
    consoles.emplace_back("/dev/console");
    for (const std::string& console : consoles) {
        DeviceId console_id;
        if (sys_.stat_device(console, console_id) == 0 && console_id.is_char_device &&
            console_id.rdev == id.rdev) {
            throw PortError(PortFault::console, device());
        }
    }
    // BKLINK_COM1=$(tty): the line settings would leave the user's own
    // terminal raw, and the program's text would go over the line.
    for (const DeviceId& terminal : sys_.standard_terminals()) {
        if (terminal.rdev == id.rdev && terminal.fs == id.fs) {
            throw PortError(PortFault::own_terminal, device());
        }
    }
    // A second program on a serial line takes the bytes meant for this one:
    // the BK-0010's answer would go to a terminal program's screen, and the
    // BK-0010 be blamed for the silence.  TIOCEXCL and the lock below keep
    // out only those that come after.  Other ttys are held by what they
    // serve: a pty by its far end, which may be the BK-0010's stand-in.
    const std::string device_number = sys_.tree().char_device(device());
    const bool serial_line = tty_driver_type(sys_.tree(), device_number) == "serial";
    if (serial_line) {
        refuse_held(device_number);
    }

    if (const int error = sys_.open(device(), fd_); error != 0) {
        throw PortError(open_fault(error), device(), error);
    }
    try {
        if (const int error = sys_.check_terminal(fd_); error != 0) {
            throw PortError(PortFault::not_serial, device(), error);
        }
        // A terminal, but the master of a new pty: what goes in there
        // reaches nobody.
        if (sys_.is_pty_master(fd_)) {
            throw PortError(PortFault::not_serial, device(), ENOTTY);
        }
        // The terminal of a session whose standard streams all went
        // elsewhere (sendel > log, started from it).
        if (sys_.is_controlling_terminal(fd_)) {
            throw PortError(PortFault::own_terminal, device());
        }
        if (const int error = sys_.take_exclusive(fd_); error != 0) {
            const bool held = error == EBUSY || error == EWOULDBLOCK || error == EAGAIN;
            throw PortError(held ? PortFault::busy : PortFault::setup, device(), error);
        }
        // What terminal programs look for, root's included, which TIOCEXCL
        // does not keep out.  A system whose lock folder is missing or not
        // this user's to write in goes on without: the exclusive open holds
        // all the same.
        if (serial_line) {
            Holder holder;
            if (lock_.take(lock_file_for(lock_name()), holder) == EBUSY) {
                throw PortError::held(device(), holder);
            }
        }
        // Raw before the modem lines: a CRTSCTS left by another program
        // would let the driver drive RTS itself.
        if (const int error = sys_.set_raw(fd_); error != 0) {
            throw PortError(PortFault::setup, device(), error);
        }
        bool cts = false;
        const int modem_error = sys_.modem_status(fd_, cts);
        if (modem_error != 0 && !not_supported(modem_error)) {
            throw PortError(PortFault::setup, device(), modem_error);
        }
        has_modem_lines_ = modem_error == 0;
        // open() has just raised DTR and RTS; MCR reads 0, so both go down.
        if (has_modem_lines_) {
            const int error = sys_.set_modem_lines(fd_, lines::DTR | lines::RTS, false);
            if (error != 0) {
                throw PortError(PortFault::setup, device(), error);
            }
        }
        // USB adapters hold received bytes and modem status back for up to
        // 16 ms without it.
        sys_.request_low_latency(fd_);
        counts_overruns_ = sys_.overrun_count(fd_, overruns_seen_) == 0;
        counts_cts_ = has_modem_lines_ && sys_.counts_cts_changes(fd_);
        // Last: nothing after it throws, so the destructor puts it back.
        lower_rx_trigger();
    } catch (...) {
        sys_.close(fd_);
        throw;
    }
}

// The device's own name: /dev/ttyUSB0 for /dev/serial/by-id/usb-FTDI_...,
// which is what the lock files are named for.
std::string TtyUart::lock_name() {
    const std::string real = sys_.tree().real_path(device());
    return real.empty() ? device() : real;
}

void TtyUart::refuse_held(const std::string& device_number) {
    const Holder holder = holders_of(sys_.tree(), {device_number}).front();
    if (holder.pid != 0) {
        throw PortError::held(device(), holder);
    }
    // Under the name given too: a program that was given a link may have
    // locked that.
    for (const std::string& name : {lock_name(), device()}) {
        if (const Holder locker = lock_holder(sys_.tree(), lock_file_for(name)); locker.pid != 0) {
            throw PortError::held(device(), locker);
        }
    }
}

TtyUart::~TtyUart() {
    // The line settings stay as they are, HUPCL off included, so that
    // closing leaves RTS as the program left it.  The FIFO trigger is the
    // driver's own and outlives the open file: it goes back.  Whether it
    // can is of no consequence now.
    if (rx_trigger_before_ != 0) {
        sys_.set_rx_trigger(fd_, rx_trigger_before_);
    }
    sys_.release_exclusive(fd_);
    sys_.close(fd_);
}

// An 8250 driver keeps the 16550's receive FIFO at a trigger of 8 bytes;
// below it the chip hands bytes on only after four character times without
// one (4.5 ms at 8862 bit/s), and every byte of the BK-0010 comes alone,
// after RTS.  A driver or a user that does not let it change leaves it as
// it is: the link works either way, only slower.
void TtyUart::lower_rx_trigger() {
    int bytes = 0;
    if (sys_.rx_trigger(fd_, bytes) != 0 || bytes <= RX_TRIGGER_BYTES) {
        return;
    }
    if (sys_.set_rx_trigger(fd_, RX_TRIGGER_BYTES) == 0) {
        rx_trigger_before_ = bytes;
    }
}

void TtyUart::check(int error) {
    if (error != 0) {
        lost(error);
    }
}

// On a USB adapter TIOCMGET is a request to the adapter (about 1 ms), once
// per byte sent.  Where the driver counts CTS changes from the status that
// the adapter sends by itself, an unchanged count since CTS was last asked
// for means an unchanged CTS.  The count is taken before CTS, so a change
// that comes between the two, or any number of them after, moves the count
// for the next look; a moved count is never read as "off and on again":
// CTS is asked for.
bool TtyUart::clear_to_send() {
    if (counts_cts_) {
        std::uint64_t count = 0;
        const int error = sys_.cts_changes(fd_, count);
        if (error == 0 && cts_known_ && count == cts_count_) {
            return cts_;
        }
        if (error == 0) {
            cts_count_ = count;
        } else if (device_gone(error)) {
            lost(error);
        } else {
            counts_cts_ = false;
        }
        cts_known_ = false;
    }
    bool cts = false;
    check(sys_.modem_status(fd_, cts));
    cts_ = cts;
    cts_known_ = counts_cts_;
    return cts;
}

void TtyUart::set_rts(bool on) {
    check(sys_.set_modem_lines(fd_, lines::RTS, on));
}

bool TtyUart::wait_input(long longest_us) {
    bool ready = true;
    const int error = sys_.wait_input(fd_, longest_us, ready);
    if (error == EINTR) {
        return true;  // nothing learnt of the input
    }
    check(error);
    return ready;
}

void TtyUart::sleep_us(long duration_us) {
    // EINTR needs nothing more: the model looks at the note after.
    sys_.sleep_us(duration_us);
}

bool TtyUart::receive(ReceivedByte& in) {
    if (!decode_one(in)) {
        std::uint8_t chunk[READ_CHUNK_BYTES];
        std::size_t got = 0;
        const int error = sys_.read(fd_, chunk, sizeof chunk, got);
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return false;
        }
        check(error);
        if (got == 0) {
            lost(EIO);  // a tty that hung up reads as end of file
        }
        raw_.insert(raw_.end(), chunk, chunk + got);
        if (!decode_one(in)) {
            return false;  // the rest of a mark is still on its way
        }
    }
    // The driver counts an overrun when it happens, not against a byte; it
    // is shown with the first byte latched after the count went up, which
    // is at most the few bytes that the host had buffered away from the
    // byte that was lost.
    if (counts_overruns_) {
        std::uint64_t count = 0;
        const int error = sys_.overrun_count(fd_, count);
        if (error == 0) {
            if (count != overruns_seen_) {
                in.errors |= bits::LSR_OE;
            }
            overruns_seen_ = count;
        } else if (device_gone(error)) {
            lost(error);
        } else {
            counts_overruns_ = false;
        }
    }
    return true;
}

// Takes the first whole byte of raw_, with its mark as FE.
bool TtyUart::decode_one(ReceivedByte& in) {
    if (raw_.empty()) {
        return false;
    }
    std::uint8_t byte = raw_[0];
    bool marked = false;
    std::size_t used = 1;
    if (byte == MARK_ESCAPE) {
        if (raw_.size() < 2) {
            return false;
        }
        if (raw_[1] == MARK_ESCAPE) {
            used = 2;
        } else if (raw_[1] == MARK_ERROR) {
            if (raw_.size() < 3) {
                return false;
            }
            byte = raw_[2];
            marked = true;
            used = 3;
        }
        // Anything else after 0xFF is not a mark: the 0xFF is data.
    }
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(used));
    in.byte = byte;
    in.errors = marked ? bits::LSR_FE : 0;
    return true;
}

bool TtyUart::output_taken() {
    if (!tx_pending_.empty()) {
        send_pending();
        if (!tx_pending_.empty()) {
            return false;
        }
    }
    // A pty reports no queue: asking would cost a system call a byte.
    if (!tx_drained_ && has_modem_lines_) {
        std::size_t queued = 0;
        check(sys_.output_queue(fd_, queued));
        tx_drained_ = queued == 0;
    }
    return tx_drained_ || !has_modem_lines_;
}

// Once the device has taken everything (with modem lines: its queue is
// empty), tcdrain() waits for what lies beyond the queue, the chip's shift
// register or the adapter's own buffer, a byte or two by then.  A device
// that went away while it waited may have ended the wait as if done: the
// queue, asked after it, tells (EIO from a tty that hung up).
bool TtyUart::output_sent() {
    if (!output_taken() || pending_interrupt() != 0) {
        return false;
    }
    const int error = sys_.drain(fd_);
    if (error == EINTR) {
        return false;  // the link sees the note after this read
    }
    check(error);
    std::size_t queued = 0;
    check(sys_.output_queue(fd_, queued));
    return queued == 0;
}

TransmitLead TtyUart::transmit_lead() const {
    return has_modem_lines_ ? TransmitLead{} : PTY_LEAD;
}

// THR holds the byte until the device takes it.  With modem lines a full
// output buffer makes THRE read clear and the write returns.  Without them
// the write waits: a pty whose far end reads at the line rate fills its
// buffer within seconds, and THRE held clear for 3 ticks would make the link
// drop bytes.  Shown as CTS off instead, a wait that ended at exactly 3
// ticks would drop the byte all the same.  A signal ends the wait: the byte
// stays in THR, and the run ends.
void TtyUart::transmit(std::uint8_t byte) {
    tx_pending_.push_back(byte);
    tx_drained_ = false;
    send_pending();
    while (!has_modem_lines_ && !tx_pending_.empty() && wait_for_room()) {
        send_pending();
    }
}

// Until the device has room: true, or false once a signal has come.
bool TtyUart::wait_for_room() {
    for (;;) {
        if (pending_interrupt() != 0) {
            return false;
        }
        const int error = sys_.wait_output(fd_, OUTPUT_WAIT_MS);
        if (error == 0) {
            return true;
        }
        if (error != EINTR && error != ETIMEDOUT) {
            lost(error);
        }
    }
}

void TtyUart::send_pending() {
    std::size_t written = 0;
    check(sys_.write(fd_, tx_pending_.data(), tx_pending_.size(), written));
    tx_pending_.erase(tx_pending_.begin(),
                      tx_pending_.begin() + static_cast<std::ptrdiff_t>(written));
}

long TtyUart::set_rate(long asked_bps) {
    if (const int error = sys_.set_rate(fd_, asked_bps); error != 0) {
        if (device_gone(error)) {
            lost(error);
        }
        throw PortError(PortFault::rate_refused, device(), error, asked_bps, 0);
    }
    long got_bps = 0;
    if (const int error = sys_.get_rate(fd_, got_bps); error != 0) {
        if (device_gone(error)) {
            lost(error);
        }
        throw PortError(PortFault::setup, device(), error);
    }
    return got_bps;
}

}  // namespace bklink::tty
