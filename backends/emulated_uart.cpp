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
    if (rule_.input_wait_looks &&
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

// Only input can change an LSR that shows THRE without DR; everything else
// a caller may wait for has no event to wake on.
bool EmulatedUart::awaits_input(int offset, std::uint8_t value) const {
    return offset == reg::LSR && (value & bits::LSR_THRE) != 0 && (value & bits::LSR_DR) == 0;
}

void EmulatedUart::wait_for_change(int offset, std::uint8_t value) {
    if (pending_interrupt() != 0) {
        return;  // the run is ending: the link sees the note after this read
    }
    if (awaits_input(offset, value) || (rule_.input_wait_looks && offset == reg::LSR && rts_on())) {
        wait_input(until_next_tick(rule_.longest_input_wait_us));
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
    if (transmitter_empty()) {
        lsr |= bits::LSR_THRE | bits::LSR_TEMT;
    }
    return lsr;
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
    ReceivedByte in;
    if (!receive(in)) {
        return false;
    }
    rbr_ = in.byte;
    dr_ = true;
    oe_ = oe_ || (in.errors & bits::LSR_OE) != 0;
    fe_ = fe_ || (in.errors & bits::LSR_FE) != 0;
    return true;
}

void EmulatedUart::write_access(int offset, std::uint8_t value) {
    if (!registers_.write(offset, value)) {
        if (offset == reg::THR) {
            transmit(value);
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
    rate_applied(asked_bps);
}

}  // namespace bklink
