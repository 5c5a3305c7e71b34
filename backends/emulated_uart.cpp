// The emulated 8250's registers, over the hooks of a host serial device.
#include "emulated_uart.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "interrupt.hpp"

namespace bklink {

namespace {

constexpr std::uint8_t FLOATING_BUS = 0xFF;  // what a read of no register gives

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

void EmulatedUart::fail(const PortProblem& why) {
    failed_ = true;
    problem_ = why;
    problem_.device = device_;
}

void EmulatedUart::lost(int error) {
    PortProblem gone;
    gone.fault = PortFault::lost;
    gone.os_error = error;
    fail(gone);
    throw AccessEnded();
}

std::uint8_t EmulatedUart::read(int offset) {
    if (failed_) {
        return 0;
    }
    try {
        return read_access(offset);
    } catch (const AccessEnded&) {
        return 0;
    }
}

void EmulatedUart::write(int offset, std::uint8_t value) {
    last_read_offset_ = -1;
    if (failed_) {
        return;  // MCR included: no line left to drop RTS on
    }
    try {
        write_access(offset, value);
    } catch (const AccessEnded&) {
        // lost() has said why
    } catch (const PortError& e) {
        fail(e.problem());
    }
}

std::uint8_t EmulatedUart::read_access(int offset) {
    const bool again = offset == last_read_offset_ && (offset == reg::LSR || offset == reg::MSR);
    std::uint8_t value = 0;
    // While RTS is on the caller waits for a byte from the BK-0010, and a
    // first look at LSR would almost always find none: it waits for input
    // at once, which saves a read() per byte received.
    const bool receiving = offset == reg::LSR && rts_on() && !dr_ && !holds_input();
    // A first look at LSR while the line's time holds THR comes from
    // out_port, after its CTS look, for THRE: it would find it clear, so it
    // waits for THR at once, one wait a byte and no look before it.
    const bool sending = offset == reg::LSR && !again && thr_held_us() > 0;
    if (sending) {
        wait_for_change(offset, 0);  // as an LSR that shows THRE clear
        value = read_register(offset);
    } else if (rule_.input_wait_looks &&
               ((again && awaits_input(offset, last_read_value_)) || (!again && receiving))) {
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
            step_us_ = rule_.first_step_us;
        }
    }
    // The read's side effects come last, so that a value read again after
    // a wait still carries OE and FE.
    if (offset == reg::LSR) {
        oe_ = false;
        fe_ = false;
    } else if (offset == reg::RBR && !registers_.dlab()) {
        dr_ = false;
    }
    input_just_looked_ = false;
    last_read_offset_ = offset;
    last_read_value_ = value;
    return value;
}

std::uint8_t EmulatedUart::read_register(int offset) {
    if (const std::optional<std::uint8_t> kept = registers_.read(offset)) {
        return *kept;
    }
    switch (offset) {
        case reg::RBR:
            latch_byte();
            return rbr_;  // without DR, the byte taken last
        case reg::LSR:
            return line_status();
        case reg::MSR:
            return modem_status();
        default:
            return FLOATING_BUS;
    }
}

// Only input can change an LSR that shows THRE without DR, besides the
// line's time emptying the transmitter (until_line_change) and a device
// that confirms it at the next look; everything else a caller may wait for
// has no event to wake on.
bool EmulatedUart::awaits_input(int offset, std::uint8_t value) const {
    return offset == reg::LSR && (value & bits::LSR_THRE) != 0 && (value & bits::LSR_DR) == 0;
}

void EmulatedUart::wait_for_change(int offset, std::uint8_t value) {
    if (pending_interrupt() != 0) {
        return;  // the run is ending: the link sees the note after this read
    }
    const std::int64_t line_us = offset == reg::LSR ? until_line_change(value) : 0;
    if (line_us > 0 || awaits_input(offset, value) ||
        (rule_.input_wait_looks && offset == reg::LSR && rts_on())) {
        // Input wakes the wait early, and a hang-up too: a device that goes
        // away while the line's time runs is seen at once.
        const long longest_us =
            line_us > 0
                ? static_cast<long>(std::min<std::int64_t>(line_us, rule_.longest_input_wait_us))
                : rule_.longest_input_wait_us;
        if (!wait_input(until_next_tick(longest_us))) {
            input_absent_ = true;
            input_absent_us_ = now_us();
            input_just_looked_ = true;
        }
    } else {
        // A signal cuts the sleep short; the link looks at the note.
        sleep_us(until_next_tick(step_us_));
        step_us_ = std::min(step_us_ * 2, rule_.longest_step_us);
    }
}

// A wait of `longest_us` that ends as the next tick starts, if that comes
// first: the time-outs of the link end when the tick clock shows their last
// tick, and the clock is looked at only between register reads.
long EmulatedUart::until_next_tick(long longest_us) {
    if (ticks_ == nullptr) {
        return longest_us;
    }
    const std::int64_t to_tick_us = ticks_->us_to_next_tick();
    return to_tick_us < longest_us ? static_cast<long>(std::max<std::int64_t>(to_tick_us, 1))
                                   : longest_us;
}

std::uint8_t EmulatedUart::line_status() {
    const std::uint8_t errors = line_errors();
    oe_ = oe_ || (errors & bits::LSR_OE) != 0;
    fe_ = fe_ || (errors & bits::LSR_FE) != 0;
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
    // The device is asked only once the line's time says so: a byte costs
    // no system call while THR or the shift register holds it.
    if (thr_held_us() == 0 && output_taken()) {
        lsr |= bits::LSR_THRE;
        if (transmitter_held_us() == 0 && (output_sent_ || (output_sent_ = output_sent()))) {
            lsr |= bits::LSR_TEMT;
        }
    }
    return lsr;
}

// --- the transmitter's time ---

std::int64_t EmulatedUart::byte_start_us(std::int64_t index) const {
    return tx_run_start_us_ + index * BITS_PER_CHARACTER * 1'000'000 / line_bps_;
}

// THR holds the byte written last until it starts to go out; as THRE sees
// it, only while that is more than the lead's early_us away.
std::int64_t EmulatedUart::thr_held_us() {
    if (!keeps_line_time() || tx_run_bytes_ == 0) {
        return 0;
    }
    const std::int64_t held_us = byte_start_us(tx_run_bytes_ - 1) - now_us();
    return held_us > transmit_lead().early_us ? held_us : 0;
}

// The shift register holds the byte written last until its stop bit is out.
std::int64_t EmulatedUart::transmitter_held_us() {
    if (!keeps_line_time() || tx_run_bytes_ == 0) {
        return 0;
    }
    return std::max<std::int64_t>(byte_start_us(tx_run_bytes_) - now_us(), 0);
}

// How long a wait for the line's time lasts, for what `lsr` shows of the
// transmitter: until THR is held for no more than the lead's margin where
// it shows THRE clear, until the transmitter empties where it shows THRE
// without TEMT; 0 for no such change to wait for.
std::int64_t EmulatedUart::until_line_change(std::uint8_t lsr) {
    if ((lsr & bits::LSR_THRE) == 0) {
        const std::int64_t held_us = thr_held_us();
        return held_us > 0 ? std::max<std::int64_t>(held_us - transmit_lead().margin_us, 1) : 0;
    }
    return (lsr & bits::LSR_TEMT) == 0 ? transmitter_held_us() : 0;
}

// A byte that the device has taken goes out once the one before it has
// gone, back to back, or at once on a line that has gone idle, which starts
// a new run.  Counted from the run's start, a look that comes late costs
// the line nothing and the rate does not drift.
void EmulatedUart::byte_handed_over() {
    output_sent_ = false;
    if (!keeps_line_time()) {
        return;
    }
    const std::int64_t now = now_us();
    if (tx_run_bytes_ == 0 || now >= byte_start_us(tx_run_bytes_)) {
        tx_run_start_us_ = now;
        tx_run_bytes_ = 0;
    }
    ++tx_run_bytes_;
}

std::uint8_t EmulatedUart::modem_status() {
    if (!has_modem_lines()) {
        return bits::MSR_CTS;  // a line without modem lines is always clear to send
    }
    return clear_to_send() ? bits::MSR_CTS : 0;
}

bool EmulatedUart::latch_byte() {
    if (dr_) {
        return true;
    }
    if (!input_look_due()) {
        return false;
    }
    ReceivedByte in;
    if (!receive(in)) {
        input_absent_ = true;
        input_absent_us_ = now_us();
        return false;
    }
    input_absent_ = false;
    rbr_ = in.byte;
    dr_ = true;
    oe_ = oe_ || (in.errors & bits::LSR_OE) != 0;
    fe_ = fe_ || (in.errors & bits::LSR_FE) != 0;
    return true;
}

// Whether LSR's read asks the device for input.  Not where a wait for it in
// this access has just found none, nor while RTS is off within a character
// time of a look that found none: out_port reads LSR for THRE alone, and a
// byte takes a character time to come on any line.  Bytes already taken
// from the device cost nothing to look at.
bool EmulatedUart::input_look_due() {
    if (holds_input()) {
        return true;
    }
    if (input_just_looked_) {
        return false;
    }
    if (rts_on() || !input_absent_ || !keeps_line_time()) {
        return true;
    }
    return now_us() - input_absent_us_ >= BITS_PER_CHARACTER * 1'000'000 / line_bps_;
}

void EmulatedUart::write_access(int offset, std::uint8_t value) {
    if (!registers_.write(offset, value)) {
        if (offset == reg::THR) {
            transmit(value);
            byte_handed_over();
        }
        return;
    }
    if (offset == reg::LCR && !registers_.dlab()) {
        apply_divisor();
    } else if (offset == reg::MCR && has_modem_lines() && rts_driven_ != (rts_on() ? 1 : 0)) {
        set_rts(rts_on());
        rts_driven_ = rts_on() ? 1 : 0;
    }
}

void EmulatedUart::apply_divisor() {
    const int divisor = registers_.divisor_latch();
    if (divisor == applied_divisor_) {
        return;
    }
    const long asked_bps = rate_for_divisor(divisor);
    if (asked_bps == 0) {
        throw PortError(PortFault::rate_refused, device_);
    }
    // Devices take whole bit/s.  The largest divisors' rates fall far between
    // two (0xFFFC, from /38400, is 1.76 bit/s): 2 bit/s would be 14 % off,
    // and the real 8250 driver would program 57600, not 0xFFFC.
    if (std::labs(asked_bps * divisor - UART_CLOCK_BPS) * 50 > UART_CLOCK_BPS) {
        throw PortError(PortFault::rate_refused, device_, 0, asked_bps, 0);
    }
    // Drivers round to what their clock can divide, or clamp to what the
    // chip can do, and say so only in what they report back.
    const long got_bps = set_rate(asked_bps);
    if (!rate_within_tolerance(asked_bps, got_bps)) {
        throw PortError(PortFault::rate_off, device_, 0, asked_bps, got_bps);
    }
    applied_divisor_ = divisor;
    // The line runs at the rate the device took; what a byte in flight had
    // left of the old one no longer counts.
    line_bps_ = got_bps;
    tx_run_bytes_ = 0;
    rate_applied(asked_bps);
}

}  // namespace bklink
