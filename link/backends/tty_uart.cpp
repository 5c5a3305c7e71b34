// The register model of the tty backend and its device mapping, over the
// system calls of TtySystem.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "link/backends/tty.hpp"
#include "link/interrupt.hpp"

namespace bklink::tty {

namespace {

constexpr std::uint8_t IIR_NO_INTERRUPT = 0x01;  // IIR: no interrupt pending
constexpr std::uint8_t FLOATING_BUS = 0xFF;      // what a read of no register gives
constexpr int IIR = 2;                           // Interrupt identification (read)
constexpr int FCR = 2;                           // FIFO control (write)
constexpr int SCR = 7;                           // Scratch register

// PARMRK's escape byte: 0xFF 0x00 X is X received with a framing or parity
// error (X = 0 also for a break), 0xFF 0xFF is a received 0xFF.
constexpr std::uint8_t MARK_ESCAPE = 0xFF;
constexpr std::uint8_t MARK_ERROR = 0x00;

// How long a repeated read waits.  Input wakes poll() at once, so its wait
// can be long; it stays well under a tick (about 55 ms), so a receive
// time-out ends within the tick it falls in.  THRE and CTS have no event to
// wake on: the first steps are short so that a change right away costs
// little (a byte takes 87 us at 115200 bit/s), later ones longer so that a
// long wait costs almost no CPU.
constexpr int INPUT_WAIT_MS = 5;
constexpr long STEP_FIRST_US = 100;
constexpr long STEP_LONGEST_US = 2000;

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

long rate_for_divisor(int divisor) {
    if (divisor <= 0) {
        return 0;
    }
    return (UART_CLOCK_BPS + divisor / 2) / divisor;
}

bool rate_within_tolerance(long asked_bps, long got_bps) {
    if (asked_bps <= 0 || got_bps <= 0) {
        return false;
    }
    return std::labs(got_bps - asked_bps) * 50 <= asked_bps;
}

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

TtyUart::TtyUart(TtySystem& sys, std::string device) : sys_(sys), device_(std::move(device)) {
    DeviceId id;
    if (const int error = sys_.stat_device(device_, id); error != 0) {
        throw PortError(open_fault(error), device_, error);
    }
    if (!id.is_char_device) {
        throw PortError(PortFault::not_serial, device_, ENOTTY);
    }
    // Checked before opening: even an open raises DTR and RTS on the
    // console's line.  /dev/console is the console whichever device it is.
    std::vector<std::string> consoles = console_device_paths(sys_.active_consoles());
    consoles.emplace_back("/dev/console");
    for (const std::string& console : consoles) {
        DeviceId console_id;
        if (sys_.stat_device(console, console_id) == 0 && console_id.is_char_device &&
            console_id.rdev == id.rdev) {
            throw PortError(PortFault::console, device_);
        }
    }

    if (const int error = sys_.open(device_, fd_); error != 0) {
        throw PortError(open_fault(error), device_, error);
    }
    try {
        if (const int error = sys_.check_terminal(fd_); error != 0) {
            throw PortError(PortFault::not_serial, device_, error);
        }
        if (const int error = sys_.take_exclusive(fd_); error != 0) {
            const bool held = error == EBUSY || error == EWOULDBLOCK || error == EAGAIN;
            throw PortError(held ? PortFault::busy : PortFault::setup, device_, error);
        }
        // Raw before the modem lines: a CRTSCTS left by another program
        // would let the driver drive RTS itself.
        if (const int error = sys_.set_raw(fd_); error != 0) {
            throw PortError(PortFault::setup, device_, error);
        }
        bool cts = false;
        const int modem_error = sys_.modem_status(fd_, cts);
        if (modem_error != 0 && !not_supported(modem_error)) {
            throw PortError(PortFault::setup, device_, modem_error);
        }
        has_modem_lines_ = modem_error == 0;
        // open() has just raised DTR and RTS; MCR reads 0, so both go down.
        if (has_modem_lines_) {
            const int error = sys_.set_modem_lines(fd_, lines::DTR | lines::RTS, false);
            if (error != 0) {
                throw PortError(PortFault::setup, device_, error);
            }
        }
        // USB adapters hold received bytes and modem status back for up to
        // 16 ms without it.
        sys_.request_low_latency(fd_);
        counts_overruns_ = sys_.overrun_count(fd_, overruns_seen_) == 0;
    } catch (...) {
        sys_.close(fd_);
        throw;
    }
}

TtyUart::~TtyUart() {
    // The line settings stay as they are, HUPCL off included, so that
    // closing leaves RTS as the program left it.
    sys_.release_exclusive(fd_);
    sys_.close(fd_);
}

void TtyUart::lost(int error) {
    lost_ = true;
    lost_error_ = error;
    throw LineLost(device_, error);
}

void TtyUart::check(int error) {
    if (error != 0) {
        lost(error);
    }
}

std::uint8_t TtyUart::read(int offset) {
    throw_if_interrupted();
    if (lost_) {
        throw LineLost(device_, lost_error_);
    }
    const bool again = offset == last_read_offset_ && (offset == reg::LSR || offset == reg::MSR);
    std::uint8_t value = 0;
    // While RTS is on the caller waits for a byte from the BK-0010, and a
    // first look at LSR would almost always find none: it waits for input
    // at once, which saves a read() per byte received.
    const bool receiving =
        offset == reg::LSR && (mcr_ & bits::MCR_RTS) != 0 && !dr_ && raw_.empty();
    if ((again && awaits_input(offset, last_read_value_)) || (!again && receiving)) {
        // poll() returns at once for a byte that is already there, so it
        // stands in for the look that would come first: one system call
        // fewer per byte received.
        wait_for_change(offset, last_read_value_);
        value = read_register(offset);
    } else {
        value = read_register(offset);
        if (again && value == last_read_value_) {
            wait_for_change(offset, value);
            value = read_register(offset);
        } else {
            step_us_ = STEP_FIRST_US;
        }
    }
    // The read's side effects come last, so that a value read again after
    // a wait still carries OE and FE.
    if (offset == reg::LSR) {
        oe_ = false;
        fe_ = false;
    } else if (offset == reg::RBR && (lcr_ & bits::LCR_DLAB) == 0) {
        dr_ = false;
    }
    last_read_offset_ = offset;
    last_read_value_ = value;
    return value;
}

std::uint8_t TtyUart::read_register(int offset) {
    const bool dlab = (lcr_ & bits::LCR_DLAB) != 0;
    switch (offset) {
        case reg::RBR:
            if (dlab) {
                return dll_;
            }
            latch_byte();
            return rbr_;  // without DR, the byte taken last
        case reg::IER:
            return dlab ? dlm_ : ier_;
        case IIR:
            return IIR_NO_INTERRUPT;
        case reg::LCR:
            return lcr_;
        case reg::MCR:
            return mcr_;
        case reg::LSR:
            return line_status();
        case reg::MSR:
            return modem_status();
        case SCR:
            return scratch_;
        default:
            return FLOATING_BUS;
    }
}

// Only input can change an LSR that shows THRE without DR; everything else
// a caller may wait for has no event to wake on.
bool TtyUart::awaits_input(int offset, std::uint8_t value) {
    return offset == reg::LSR && (value & bits::LSR_THRE) != 0 && (value & bits::LSR_DR) == 0;
}

void TtyUart::wait_for_change(int offset, std::uint8_t value) {
    throw_if_interrupted();
    if (awaits_input(offset, value) || (offset == reg::LSR && (mcr_ & bits::MCR_RTS) != 0)) {
        const int error = sys_.wait_input(fd_, INPUT_WAIT_MS);
        if (error != 0 && error != EINTR) {
            lost(error);
        }
    } else {
        // EINTR needs nothing more: the note is looked at below.
        sys_.sleep_us(step_us_);
        step_us_ = std::min(step_us_ * 2, STEP_LONGEST_US);
    }
    throw_if_interrupted();
}

std::uint8_t TtyUart::line_status() {
    std::uint8_t lsr = 0;
    if (latch_byte()) {
        lsr |= bits::LSR_DR;
    }
    if (oe_) {
        lsr |= bits::LSR_OE;
    }
    if (fe_) {
        lsr |= bits::LSR_FE;
    }
    if (transmitter_empty()) {
        lsr |= bits::LSR_THRE | bits::LSR_TEMT;
    }
    return lsr;
}

std::uint8_t TtyUart::modem_status() {
    bool cts = true;  // a line without modem lines is always clear to send
    if (has_modem_lines_) {
        check(sys_.modem_status(fd_, cts));
    }
    return cts ? bits::MSR_CTS : 0;
}

bool TtyUart::latch_byte() {
    if (dr_) {
        return true;
    }
    if (!decode_one()) {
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
        if (!decode_one()) {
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
            oe_ = oe_ || count != overruns_seen_;
            overruns_seen_ = count;
        } else if (device_gone(error)) {
            lost(error);
        } else {
            counts_overruns_ = false;
        }
    }
    return true;
}

// Moves the first whole byte of raw_ to RBR, with its mark as FE.
bool TtyUart::decode_one() {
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
    rbr_ = byte;
    dr_ = true;
    fe_ = fe_ || marked;
    return true;
}

bool TtyUart::transmitter_empty() {
    if (!tx_pending_.empty()) {
        send_pending();
        if (!tx_pending_.empty()) {
            return false;
        }
    }
    if (!tx_drained_) {
        std::size_t queued = 0;
        check(sys_.output_queue(fd_, queued));
        tx_drained_ = queued == 0;
    }
    return tx_drained_;
}

void TtyUart::send_pending() {
    std::size_t written = 0;
    check(sys_.write(fd_, tx_pending_.data(), tx_pending_.size(), written));
    tx_pending_.erase(tx_pending_.begin(),
                      tx_pending_.begin() + static_cast<std::ptrdiff_t>(written));
}

void TtyUart::write(int offset, std::uint8_t value) {
    last_read_offset_ = -1;
    if (lost_) {
        if (offset == reg::MCR) {
            return;  // no line left to drop RTS on
        }
        throw LineLost(device_, lost_error_);
    }
    const bool dlab = (lcr_ & bits::LCR_DLAB) != 0;
    switch (offset) {
        case reg::THR:
            if (dlab) {
                dll_ = value;
                break;
            }
            // THR holds the byte until the device takes it: a full
            // output buffer makes THRE read clear, never blocks the write.
            tx_pending_.push_back(value);
            tx_drained_ = false;
            send_pending();
            break;
        case reg::IER:
            (dlab ? dlm_ : ier_) = value;
            break;
        case FCR:
            fcr_ = value;
            break;
        case reg::LCR:
            lcr_ = value;
            if ((value & bits::LCR_DLAB) == 0) {
                apply_divisor();
            }
            break;
        case reg::MCR:
            mcr_ = value;
            if (has_modem_lines_) {
                check(sys_.set_modem_lines(fd_, lines::RTS, (value & bits::MCR_RTS) != 0));
            }
            break;
        case SCR:
            scratch_ = value;
            break;
        default:
            break;
    }
}

void TtyUart::apply_divisor() {
    const int divisor = dll_ | (dlm_ << 8);
    if (divisor == applied_divisor_) {
        return;
    }
    const long asked_bps = rate_for_divisor(divisor);
    if (asked_bps == 0) {
        throw PortError(PortFault::rate_refused, device_, 0, 0, 0);
    }
    // Devices take whole bit/s.  The largest divisors' rates fall far between
    // two (0xFFFC, from /38400, is 1.76 bit/s): 2 bit/s would be 14 % off,
    // and the real 8250 driver would program 57600, not 0xFFFC.
    if (std::labs(asked_bps * divisor - UART_CLOCK_BPS) * 50 > UART_CLOCK_BPS) {
        throw PortError(PortFault::rate_refused, device_, 0, asked_bps, 0);
    }
    if (const int error = sys_.set_rate(fd_, asked_bps); error != 0) {
        if (device_gone(error)) {
            lost(error);
        }
        throw PortError(PortFault::rate_refused, device_, error, asked_bps, 0);
    }
    // Drivers round to what their clock can divide, or clamp to what the
    // chip can do, and say so only in what they report back.
    long got_bps = 0;
    if (const int error = sys_.get_rate(fd_, got_bps); error != 0) {
        if (device_gone(error)) {
            lost(error);
        }
        throw PortError(PortFault::setup, device_, error);
    }
    if (!rate_within_tolerance(asked_bps, got_bps)) {
        throw PortError(PortFault::rate_off, device_, 0, asked_bps, got_bps);
    }
    applied_divisor_ = divisor;
}

std::string device_for_base(int base, const Getenv& getenv) {
    const bool com2 = base == COM2_BASE;
    const char* named = getenv(com2 ? "BKLINK_COM2" : "BKLINK_COM1");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    return com2 ? "/dev/ttyS1" : "/dev/ttyS0";
}

Uart& TtyPorts::open(int base) {
    const int key = base == COM2_BASE ? COM2_BASE : COM1_BASE;
    auto found = uarts_.find(key);
    if (found != uarts_.end()) {
        return *found->second;
    }
    const std::string device = device_for_base(key, getenv_);
    if (device == IOPORT_WORD) {
        if (direct_ != nullptr) {
            return direct_->open(key);
        }
        throw PortError(PortFault::no_direct_io, device);
    }
    auto uart = std::make_unique<TtyUart>(sys_, device);
    TtyUart& opened = *uart;
    uarts_.emplace(key, std::move(uart));
    return opened;
}

}  // namespace bklink::tty
