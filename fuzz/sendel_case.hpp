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

// Something the BK-0010 does when the `at_byte`-th byte (from 0) starts to
// go out on the line, or at the start for cts_off_at_start.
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
    std::uint16_t at_byte = 0;
    std::int64_t ns = 0;  // 0 to about 0.33 s (6 ticks), in steps of 5 us
    std::uint8_t value = 0;
};

struct SendelCase {
    std::vector<std::string> args;  // after the program's name: 0 to 4
    bool file_exists = true;        // a file under args[0]
    Bytes file;
    // Long runs (big files and lengths) are chosen seldom, since they are slow.
    bool long_run = false;
    std::uint32_t fill_count = 0;  // long runs: bytes `fill_byte` appended to the file
    std::uint8_t fill_byte = 0;
    bool stale_byte = false;                    // a wrong byte waits in the UART before the run
    std::optional<std::uint8_t> answer = 0x55;  // to the first byte that reaches the BK-0010
    bool answer_framing_error = false;
    std::int64_t answer_delay_ns = 2'000'000;
    MachineSetup machine;
    std::vector<LineEvent> events;

    static constexpr std::size_t MAX_ARG = 16;
    static constexpr std::size_t MAX_FILE = 4096;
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
    c.file_exists = (flags & 0x01) != 0;
    c.stale_byte = (flags & 0x02) != 0;
    const bool answered = (flags & 0x04) != 0;
    c.answer_framing_error = (flags & 0x08) != 0;
    c.long_run = (flags & 0xF0) == 0xF0;
    const std::uint8_t answer = in.u8();
    c.answer = answered ? std::optional<std::uint8_t>(answer) : std::nullopt;
    c.answer_delay_ns = in.u16() * 100'000LL;
    c.machine = read_machine(in);
    c.file = in.bytes(in.u16() % (SendelCase::MAX_FILE + 1));
    const std::uint16_t fill = in.u16();
    const std::uint8_t fill_flags = in.u8();
    c.fill_count = fill + ((fill_flags & 0x01) != 0 ? 65536U : 0U);
    c.fill_byte = in.u8();
    while (!in.at_end() && c.events.size() < SendelCase::MAX_EVENTS) {
        LineEvent e;
        e.kind = static_cast<LineEvent::Kind>(in.u8() % LineEvent::KINDS);
        e.at_byte = in.u16();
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
    out.u8((c.file_exists ? 0x01U : 0U) | (c.stale_byte ? 0x02U : 0U) | (c.answer ? 0x04U : 0U) |
           (c.answer_framing_error ? 0x08U : 0U) | (c.long_run ? 0xF0U : 0U));
    out.u8(c.answer.value_or(0));
    out.u16(static_cast<unsigned>(c.answer_delay_ns / 100'000));
    write_machine(out, c.machine);
    out.u16(static_cast<unsigned>(c.file.size()));
    out.bytes(c.file);
    out.u16(c.fill_count & 0xFFFF);
    out.u8(c.fill_count >> 16);
    out.u8(c.fill_byte);
    for (const LineEvent& e : c.events) {
        out.u8(e.kind);
        out.u16(e.at_byte);
        out.u16(static_cast<unsigned>(e.ns / 5'000));
        out.u8(e.value);
    }
    return out.out;
}

}  // namespace bklink::fuzz
