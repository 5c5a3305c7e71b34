// One sendel run as the fuzzer describes it: the command line, the file,
// and what the BK-0010 does on the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_world.hpp"

namespace bklink::fuzz {

// Something the BK-0010 does when a byte of the line (the spot's) starts to
// go out, or at the start for cts_off_at_start.
struct LineEvent {
    enum Kind : std::uint8_t {
        cts_off,           // CTS off for `ns`
        cts_off_forever,   // CTS off for good: the BK-0010 has stopped
        thr_busy,          // THRE reads clear for `ns`
        noise,             // a byte `value` lands in RBR (sendel never reads it)
        cts_off_at_start,  // CTS off from the start for `ns`
    };
    static constexpr unsigned KINDS = 5;
    Kind kind = cts_off;
    Spot spot;            // in the stream on the line, the sync byte included
    std::int64_t ns = 0;  // 0 to about 0.33 s (6 ticks), in steps of 5 us
    std::uint8_t value = 0;
};

struct SendelCase {
    std::vector<std::string> args;  // after the program's name: 0 to 4
    bool file_exists = true;        // a file under args[0]
    Pieces file;
    // A program image's length is made the number of bytes after its header.
    bool fit_length = false;
    bool long_run = false;                      // the file may be longer than SHORT_MAX
    bool stale_byte = false;                    // a wrong byte waits in the UART before the run
    std::optional<std::uint8_t> answer = 0x55;  // to the first byte that reaches the BK-0010
    bool answer_framing_error = false;
    std::int64_t answer_delay_ns = 2'000'000;
    MachineSetup machine;
    std::vector<LineEvent> events;

    static constexpr std::size_t MAX_ARG = 16;
    // Room for a text file whose count is just under what a header can
    // carry, and for one just past it.
    static constexpr std::size_t MAX_FILE = 0x10000 + 0x1000;
    static constexpr std::size_t MAX_EVENTS = 16;
};

inline SendelCase read_sendel_case(Reader& in) {
    SendelCase c;
    const unsigned nargs = in.u8() % 5U;
    for (unsigned i = 0; i < nargs; ++i) {
        const Bytes b = in.bytes(in.u8() % (SendelCase::MAX_ARG + 1));
        c.args.emplace_back(b.begin(), b.end());
    }
    const std::uint8_t flags = in.u8();
    c.stale_byte = (flags & 0x01) != 0;
    const bool answered = (flags & 0x02) != 0;
    c.answer_framing_error = (flags & 0x04) != 0;
    const std::uint8_t answer = in.u8();
    c.answer = answered ? std::optional<std::uint8_t>(answer) : std::nullopt;
    c.answer_delay_ns = in.u16() * 100'000LL;
    c.machine = read_machine(in);
    const std::uint8_t file_flags = in.u8();
    c.file_exists = (file_flags & 0x01) != 0;
    c.fit_length = (file_flags & 0x02) != 0;
    c.long_run = asks_long(file_flags);
    c.file = read_pieces(in);
    while (!in.at_end() && c.events.size() < SendelCase::MAX_EVENTS) {
        LineEvent e;
        const std::uint8_t head = in.u8();
        e.kind = static_cast<LineEvent::Kind>((head & 0x7F) % LineEvent::KINDS);
        e.spot = read_spot(in, (head & 0x80) != 0);
        e.ns = in.u16() * 5'000LL;
        e.value = in.u8();
        c.events.push_back(e);
    }
    return c;
}

inline Bytes write_sendel_case(const SendelCase& c) {
    Writer out;
    out.u8(static_cast<unsigned>(c.args.size()));
    for (const std::string& a : c.args) {
        out.u8(static_cast<unsigned>(a.size()));
        out.text(a);
    }
    out.u8((c.stale_byte ? 0x01U : 0U) | (c.answer ? 0x02U : 0U) |
           (c.answer_framing_error ? 0x04U : 0U));
    out.u8(c.answer.value_or(0));
    out.u16(static_cast<unsigned>(c.answer_delay_ns / 100'000));
    write_machine(out, c.machine);
    out.u8((c.file_exists ? 0x01U : 0U) | (c.fit_length ? 0x02U : 0U) |
           (c.long_run ? LONG_FLAGS : 0U));
    write_pieces(out, c.file);
    for (const LineEvent& e : c.events) {
        out.u8(e.kind | (e.spot.from_end ? 0x80U : 0U));
        write_spot(out, e.spot);
        out.u16(static_cast<unsigned>(e.ns / 5'000));
        out.u8(e.value);
    }
    return out.out;
}

}  // namespace bklink::fuzz
