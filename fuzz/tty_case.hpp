// One run of the tty backend as the fuzzer describes it: the device and how
// its opening goes, what the link does with the registers, the bytes that
// come in, and the system's answer to each call, call by call.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"

namespace bklink::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A register access, or a few in the link's order.
struct TtyOp {
    enum Kind : std::uint8_t {
        write_thr,    // THR = arg, whatever THRE says
        send,         // out_port: MSR until CTS, LSR until THRE, THR = arg
        read_lsr,     // LSR
        read_rbr,     // RBR once LSR has shown DR, else LSR
        read_msr,     // MSR
        write_mcr,    // MCR = arg (RTS, DTR)
        receive,      // in_port: RTS on, LSR until DR, RBR, RTS off
        set_divisor,  // the divisor latch and 8N1: DIVISORS[arg]
        other,        // IER, LCR (DLAB clear), IIR/FCR, the scratch register, offset 7
        read_lsr_n,   // LSR, arg times
    };
    static constexpr unsigned KINDS = 10;
    Kind kind = read_lsr;
    std::uint8_t arg = 0;
};

// The divisors that set_divisor chooses from: the programs' own, the
// fastest, the slowest, and those that no device takes (0, and 0xFFFC,
// 1.76 bit/s, from /38400).
constexpr std::array<std::uint16_t, 9> DIVISORS = {12, 13, 1, 6, 3, 1047, 96, 0, 0xFFFC};

// A byte that the device receives.
struct TtyIncoming {
    enum Mark : std::uint8_t {
        plain,         // as it is; 0xFF doubled, as PARMRK has it
        framing,       // with a framing error: 0xFF 0x00 byte
        loose_escape,  // 0xFF then byte (neither 0x00 nor 0xFF: 0x01 instead),
                       // no mark at all: two bytes of data
    };
    static constexpr unsigned MARKS = 3;
    std::uint8_t byte = 0;
    Mark mark = plain;
};

// The system calls whose answers the case chooses, one byte per call, in
// the order of the calls; once a call's answers are used up it succeeds.
// What a byte means is in tty_fuzz.cpp (FuzzTty).
enum TtyCall : std::uint8_t {
    call_write,
    call_read,
    call_wait_output,
    call_wait_input,
    call_sleep,
    call_output_queue,
    call_modem_status,
    call_overrun_count,
    call_rate,
    call_cts_changes,
    call_drain,
    TTY_CALLS,
};

// Where opening goes wrong.
enum TtyOpenStep : std::uint8_t {
    opens,
    stat_fails,
    not_a_device,
    a_console,
    open_fails,
    not_a_terminal,
    a_pty_master,
    exclusive_fails,
    raw_fails,
    modem_status_fails,
    modem_lines_fail,
    OPEN_STEPS,
};

struct TtyCase {
    // BKLINK_COM1: a device, the word `ioport` (no ioport here), or
    // unset (/dev/ttyS0; the fake answers for any path).
    enum Name : std::uint8_t { device, ioport, unset };
    static constexpr unsigned NAMES = 3;
    Name name = device;
    TtyOpenStep open_step = opens;
    std::uint8_t open_error = 0;  // which error that step fails with
    bool modem_lines = false;
    bool counts_overruns = true;
    bool counts_cts = false;      // the driver counts CTS changes (a USB adapter's)
    bool has_rx_trigger = false;  // an 8250 with a FIFO trigger to set
    std::uint16_t vanish_at_call =
        0;  // from this call on the device (1 the first) every one fails; 0: never
    std::uint8_t vanish_error = 0;
    std::vector<TtyOp> ops;
    std::vector<TtyIncoming> incoming;
    std::array<Bytes, TTY_CALLS> answers;

    static constexpr std::size_t MAX_OPS = 255;
    static constexpr std::size_t MAX_INCOMING = 255;
    static constexpr std::size_t MAX_ANSWERS = 255;
};

inline TtyCase read_tty_case(Reader& in) {
    TtyCase c;
    c.name = static_cast<TtyCase::Name>(in.u8() % TtyCase::NAMES);
    c.open_step = static_cast<TtyOpenStep>(in.u8() % OPEN_STEPS);
    c.open_error = in.u8();
    const std::uint8_t flags = in.u8();
    c.modem_lines = (flags & 0x01) != 0;
    c.counts_overruns = (flags & 0x02) != 0;
    c.counts_cts = (flags & 0x04) != 0;
    c.has_rx_trigger = (flags & 0x08) != 0;
    c.vanish_at_call = in.u16();
    c.vanish_error = in.u8();
    c.ops.resize(in.u8() % (TtyCase::MAX_OPS + 1));
    for (TtyOp& op : c.ops) {
        op.kind = static_cast<TtyOp::Kind>(in.u8() % TtyOp::KINDS);
        op.arg = in.u8();
    }
    c.incoming.resize(in.u8() % (TtyCase::MAX_INCOMING + 1));
    for (TtyIncoming& b : c.incoming) {
        b.byte = in.u8();
        b.mark = static_cast<TtyIncoming::Mark>(in.u8() % TtyIncoming::MARKS);
    }
    for (Bytes& answers : c.answers) {
        answers = in.bytes(in.u8() % (TtyCase::MAX_ANSWERS + 1));
    }
    return c;
}

inline Bytes write_tty_case(const TtyCase& c) {
    Writer out;
    out.u8(c.name);
    out.u8(c.open_step);
    out.u8(c.open_error);
    out.u8((c.modem_lines ? 0x01U : 0U) | (c.counts_overruns ? 0x02U : 0U) |
           (c.counts_cts ? 0x04U : 0U) | (c.has_rx_trigger ? 0x08U : 0U));
    out.u16(c.vanish_at_call);
    out.u8(c.vanish_error);
    out.u8(static_cast<unsigned>(c.ops.size()));
    for (const TtyOp& op : c.ops) {
        out.u8(op.kind);
        out.u8(op.arg);
    }
    out.u8(static_cast<unsigned>(c.incoming.size()));
    for (const TtyIncoming& b : c.incoming) {
        out.u8(b.byte);
        out.u8(b.mark);
    }
    for (const Bytes& answers : c.answers) {
        out.u8(static_cast<unsigned>(answers.size()));
        out.bytes(answers);
    }
    return out.out;
}

}  // namespace bklink::fuzz
