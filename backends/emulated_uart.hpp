// The emulated 8250: the register model that the backends for a host's
// serial device (a POSIX tty, a Windows COM port) share.
//
// The model keeps the registers that only the chip has (LCR, the divisor
// latch, IER, FCR, MCR, the scratch register: ChipRegisters), latches received bytes into
// RBR with their DR, OE and FE, keeps the transmitter's time on the line
// (THR and the shift register, a character time each byte), decides when a
// read may wait, turns the divisor into a line rate, and remembers a line
// that was lost.  It reaches the device only through the hooks below, which
// each backend implements over its own system calls.  This header includes
// no platform header.
#pragma once

#include <cstdint>
#include <string>

#include "chip_registers.hpp"
#include "port_error.hpp"
#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink {

// Bit/s for a divisor of the 1.8432 MHz UART clock, rounded to the nearest
// (13 gives 8862).  0 for the divisor 0, which no device can run.
long rate_for_divisor(int divisor);

// Whether a device that applies `got_bps` for `asked_bps` is close enough:
// within 2 %, what a UART at the far end tolerates with margin.
bool rate_within_tolerance(long asked_bps, long got_bps);

// How a backend's waits behave; see EmulatedUart's waiting.
struct WaitRule {
    // The THRE and CTS waits: the first step, then each one twice the last,
    // up to the longest.
    long first_step_us = 0;
    long longest_step_us = 0;
    // The input wait returns at once for input that is already there
    // (poll()), so it can stand in for a look at LSR: while RTS is on, every
    // LSR wait waits for input, and a look that is expected to find none
    // waits first.
    bool input_wait_looks = false;
    // The longest input wait.
    long longest_input_wait_us = 0;
};

// Bits on the line for one byte: start bit, 8 data bits, stop bit (8N1).
constexpr long BITS_PER_CHARACTER = 10;

// How early THRE may show, where a few bytes handed over at once save
// wake-ups: while THR stays held for at most `early_us`, and a wait for THRE
// ends once it stays held for at most `margin_us`.  One wake-up then hands
// over early_us - margin_us of bytes, and one that comes up to margin_us
// (and a character time) late still finds the line busy.  Both 0: THRE at
// the chip's own moment.
struct TransmitLead {
    long early_us = 0;
    long margin_us = 0;
};

// A received byte and its errors (bits::LSR_OE, bits::LSR_FE).
struct ReceivedByte {
    std::uint8_t byte = 0;
    std::uint8_t errors = 0;
};

// One host serial device as an 8250.
//
// Registers:
// - LCR, DLL, DLM record the divisor; an LCR write with DLAB clear applies
//   115200/divisor bit/s if the divisor changed.  The divisor 0, and a
//   divisor whose rate no whole bit/s comes within 2 % of, are a problem
//   (PortFault::rate_refused); so is a device that refuses the rate
//   (set_rate).  A rate the device reports back more than 2 % off is
//   PortFault::rate_off.  The divisor counts as applied only once the rate
//   is taken.  Every LCR value gives 8N1; the programs use no other.
// - MCR bit RTS drives RTS, with a call of set_rts only where RTS changes
//   (on a USB adapter each is a request to the adapter).  DTR stays off
//   whatever MCR holds.  Without modem lines MCR writes only change what
//   MCR reads back.
// - MSR shows CTS, or CTS on without modem lines.
// - LSR: DR while a received byte waits in RBR; OE and FE as the device
//   reported them, with a byte or apart from one, since the last LSR read.
//   Reading LSR clears OE and FE, reading RBR takes the byte; without DR,
//   RBR gives the byte taken last.  The device's input is looked at for DR
//   at every LSR read while RTS is on (the caller waits for a byte) and at
//   least once a character time otherwise: no byte reaches a real UART
//   faster, and a byte that came while RTS was off shows at the first look
//   of the next receive wait, as on the chip.  THRE and TEMT: below.
// - IER, FCR/IIR (IIR reads "no interrupt") and the scratch register are
//   kept for reading back only; offsets without a register read 0xFF.
//
// The transmitter keeps the line's time, as the chip does, at the rate the
// device took (set_rate), given the programs' TickSchedule and its clock:
// a byte written to THR starts to go out once the byte before it has gone
// (at once on an idle line) and takes a character time (10 bits); THR frees
// as its byte starts to go out, so THRE shows once the byte written last
// has started, and TEMT once it has gone.  The times run from the moment
// the line last went busy, byte after byte, so that a late look loses the
// line no time and the rate does not drift.  transmit_lead() lets THRE
// show a little before THR frees (TransmitLead).  On top of the line's
// time THRE waits for the device to have taken every byte (output_taken)
// and TEMT for it to say its output has gone (output_sent): a pty, or a
// Windows port that Wine maps to one, reports nothing, and there the
// line's time is the only measure of what the far end can have taken; a
// real port takes that time anyway.  Without a TickSchedule, or before a
// rate is set, the transmitter keeps no time.
// Why the link waits for TEMT before its final status: link/line.cpp,
// sender_link::wait_sent.
//
// Waiting: a read of LSR or MSR that repeats the read before it (same
// register, nothing between) and would return the same value waits first,
// and so does a first look at LSR while the line's time holds THR (the
// caller comes for THRE: out_port after its CTS look).  It waits for input
// (wait_input) when LSR shows THRE without DR, or until the line's time
// frees THR or empties the transmitter, whichever the value waits for;
// else for a step (sleep_us) that grows as WaitRule says.  With
// WaitRule::input_wait_looks the input wait also stands in for the look,
// as said there; a wait for input that found none stands in for the look
// of the read after it.  Given the programs' TickSchedule, no wait lasts
// past the start of the next tick, so that the caller's time-out, which a
// tick ends, ends as that tick starts; without one an input wait lasts
// WaitRule::longest_input_wait_us.  Once a signal has been noted no read
// waits: the link sees the note after the access.  A THR write may wait in
// transmit() (see there); no other write does, so a run that was
// interrupted can still drop RTS.
//
// Problems: a refused rate (above), or a line that a hook found gone
// (lost()), ends the access under way and shows in problem(); from then on
// every read gives 0 and every write does nothing.
class EmulatedUart : public Uart {
  public:
    std::uint8_t read(int offset) final;
    void write(int offset, std::uint8_t value) final;
    const PortProblem* problem() const final { return failed_ ? &problem_ : nullptr; }

    const std::string& device() const { return device_; }
    // Whether the device has modem lines (RTS and CTS); constant once open.
    virtual bool has_modem_lines() const = 0;

  protected:
    // `ticks`, where given, outlives the UART.
    EmulatedUart(std::string name, const WaitRule& rule, TickSchedule* ticks = nullptr)
        : device_(std::move(name)), rule_(rule), ticks_(ticks) {}

    // The hooks.  Each one may end the access through lost().  A system
    // call that a signal cut short ends its hook's wait early, and nothing
    // more: the link looks at the note.

    // Called first in every LSR read: OE and FE for errors that the device
    // reports apart from the bytes, since the last call.
    virtual std::uint8_t line_errors() = 0;
    // The next received byte, taken from the device; false when none has
    // come.  Does not wait.
    virtual bool receive(ReceivedByte& in) = 0;
    // Whether bytes have been taken from the device but not yet received.
    virtual bool holds_input() const = 0;
    // Whether the device has taken every byte written, as far as it
    // reports: a byte it had no room for still waits, and a device that
    // reports its output queue has handed everything on.  Asked for THRE,
    // once the line's time has THR free.
    virtual bool output_taken() = 0;
    // Whether the device says that its output has gone out: asked for TEMT,
    // once output_taken() and the line's time say so, and not again until
    // the next byte.  May wait for the device to confirm it (a drain), a
    // signal ending that wait with false.  A device that went away, or a
    // confirmation that failed, is a lost line.
    virtual bool output_sent() = 0;
    // How early THRE may show: none where the per-byte CTS look must see
    // the chip's own moment.
    virtual TransmitLead transmit_lead() const { return {}; }
    // Hands one byte to the device; it is never dropped.  A device that
    // reports its transmitter may keep the byte until it has room, with
    // THRE clear meanwhile, so that the link's 3-tick time-out sees a line
    // that does not move.  A device without modem lines that takes no more
    // output is the far end holding the line, as CTS off is: transmit then
    // waits until the device takes the byte, without limit, and returns
    // when a signal comes first, the byte not gone (THRE clear).
    virtual void transmit(std::uint8_t byte) = 0;
    // Sets the line rate and gives the rate the device reports back.
    // Throws PortError(rate_refused) when the device refuses the rate,
    // PortError(setup) when it cannot be read back: the access ends with
    // that problem.
    virtual long set_rate(long asked_bps) = 0;
    // The rate set last has been taken.
    virtual void rate_applied(long rate_bps) { static_cast<void>(rate_bps); }
    // RTS on or off; only called with modem lines, and not again for the
    // state that the last call set.
    virtual void set_rts(bool on) = 0;
    // CTS; only called with modem lines.
    virtual bool clear_to_send() = 0;
    // Waits for input for at most `longest_us` (1 or more); returns early
    // when input comes or a signal does.  False when the time was up with
    // no input there: the look that follows need not ask the device again.
    virtual bool wait_input(long longest_us) = 0;
    // Sleeps (1 us or more); returns early when a signal comes.
    virtual void sleep_us(long duration_us) = 0;

    // The line is gone: ends the access under way, and problem() reports
    // PortFault::lost with `error`.
    [[noreturn]] void lost(int error);

    bool rts_on() const { return registers_.rts(); }

  private:
    // Ends an access from within a hook, once problem_ holds why.
    struct AccessEnded {};

    std::uint8_t read_access(int offset);
    void write_access(int offset, std::uint8_t value);
    void fail(const PortProblem& why);
    std::uint8_t read_register(int offset);
    std::uint8_t line_status();
    std::uint8_t modem_status();
    bool awaits_input(int offset, std::uint8_t value) const;
    void wait_for_change(int offset, std::uint8_t value);
    void apply_divisor();
    bool latch_byte();
    bool input_look_due();
    long until_next_tick(long longest_us);

    // The line's time: the clock, a byte's start in the current run, how
    // long THR and the transmitter stay busy from now (0: free).
    bool keeps_line_time() const { return ticks_ != nullptr && line_bps_ > 0; }
    std::int64_t now_us() const { return ticks_ != nullptr ? ticks_->now_us() : 0; }
    std::int64_t byte_start_us(std::int64_t index) const;
    std::int64_t thr_held_us();
    std::int64_t transmitter_held_us();
    std::int64_t until_line_change(std::uint8_t lsr);
    void byte_handed_over();

    std::string device_;
    WaitRule rule_;
    TickSchedule* ticks_;
    bool failed_ = false;
    PortProblem problem_;  // its device is device_

    ChipRegisters registers_;
    int applied_divisor_ = -1;
    int rts_driven_ = -1;  // what set_rts() set last: 0 off, 1 on, -1 not yet called

    std::uint8_t rbr_ = 0;
    bool dr_ = false;
    bool fe_ = false;
    bool oe_ = false;

    // The last look at the device's input that found none, and whether a
    // wait in the access under way made it.
    bool input_absent_ = false;
    std::int64_t input_absent_us_ = 0;
    bool input_just_looked_ = false;

    // The transmitter: the rate on the line, when the current run of bytes
    // went out back to back began, how many it holds, and whether the
    // device has said that everything written has gone.
    long line_bps_ = 0;
    std::int64_t tx_run_start_us_ = 0;
    std::int64_t tx_run_bytes_ = 0;
    bool output_sent_ = true;

    int last_read_offset_ = -1;  // the register of the last access if it was a read
    std::uint8_t last_read_value_ = 0;
    long step_us_ = 0;  // the next THRE or CTS wait
};

}  // namespace bklink
