// One recvel run as the fuzzer describes it: standard input, and the
// stream that the BK-0010 sends with its pauses and line errors.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_world.hpp"

namespace bklink::fuzz {

struct StreamFault {
    enum Kind : std::uint8_t {
        pause,          // the byte comes `ns` later than it would
        framing_error,  // the byte comes with a framing error
        overrun,        // the byte is followed at once by the next one
    };
    static constexpr unsigned KINDS = 3;
    Kind kind = pause;
    Spot spot;            // in the stream, the header included
    std::int64_t ns = 0;  // pause: 0 to about 1.3 s (24 ticks), in steps of 20 us
};

struct RecvelCase {
    Bytes input;                // standard input: the name line, the go-ahead, anything
    bool unpaced = false;       // each byte lands as RTS goes on
    bool fit_length = false;    // the header's length is made the number of bytes after it
    bool long_run = false;      // the stream may be longer than SHORT_MAX
    std::int64_t delay_ns = 0;  // else: each byte lands a frame and this long after RTS goes on
    MachineSetup machine;
    Pieces stream;  // what the BK-0010 sends, header first
    std::vector<StreamFault> faults;

    static constexpr std::size_t MAX_INPUT = 64;
    // The longest stream a header allows, and a little more.
    static constexpr std::size_t MAX_STREAM = 4 + 0xFFFF + 16;
    static constexpr std::size_t MAX_FAULTS = 16;
};

inline RecvelCase read_recvel_case(Reader& in) {
    RecvelCase c;
    c.input = in.bytes(in.u8() % (RecvelCase::MAX_INPUT + 1));
    const std::uint8_t flags = in.u8();
    c.unpaced = (flags & 0x01) != 0;
    c.fit_length = (flags & 0x02) != 0;
    c.long_run = asks_long(flags);
    c.delay_ns = in.u8() * 20'000LL;
    c.machine = read_machine(in);
    c.stream = read_pieces(in);
    while (!in.at_end() && c.faults.size() < RecvelCase::MAX_FAULTS) {
        StreamFault f;
        const std::uint8_t head = in.u8();
        f.kind = static_cast<StreamFault::Kind>((head & 0x7F) % StreamFault::KINDS);
        f.spot = read_spot(in, (head & 0x80) != 0);
        f.ns = in.u16() * 20'000LL;
        c.faults.push_back(f);
    }
    return c;
}

inline Bytes write_recvel_case(const RecvelCase& c) {
    Writer out;
    out.u8(static_cast<unsigned>(c.input.size()));
    out.bytes(c.input);
    out.u8((c.unpaced ? 0x01U : 0U) | (c.fit_length ? 0x02U : 0U) | (c.long_run ? LONG_FLAGS : 0U));
    out.u8(static_cast<unsigned>(c.delay_ns / 20'000));
    write_machine(out, c.machine);
    write_pieces(out, c.stream);
    for (const StreamFault& f : c.faults) {
        out.u8(f.kind | (f.spot.from_end ? 0x80U : 0U));
        write_spot(out, f.spot);
        out.u16(static_cast<unsigned>(f.ns / 20'000));
    }
    return out.out;
}

}  // namespace bklink::fuzz
