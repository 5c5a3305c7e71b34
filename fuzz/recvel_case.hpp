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
        pause,          // byte `index` comes `ns` later than it would
        framing_error,  // byte `index` comes with a framing error
        overrun,        // byte `index` is followed at once by the next one
    };
    static constexpr unsigned KINDS = 3;
    Kind kind = pause;
    std::uint16_t index = 0;
    std::int64_t ns = 0;  // pause: 0 to about 1.3 s (24 ticks), in steps of 20 us
};

struct RecvelCase {
    Bytes input;                // standard input: the name line, the go-ahead, anything
    bool unpaced = false;       // each byte lands as RTS goes on
    std::int64_t delay_ns = 0;  // else: each byte lands a frame and this long after RTS goes on
    MachineSetup machine;
    Bytes stream;  // what the BK-0010 sends, header first
    std::vector<StreamFault> faults;

    static constexpr std::size_t MAX_INPUT = 64;
    static constexpr std::size_t MAX_STREAM = 4096;
    static constexpr std::size_t MAX_FAULTS = 16;
};

inline RecvelCase read_recvel_case(Reader& in) {
    RecvelCase c;
    c.input = in.bytes(in.u8() % (RecvelCase::MAX_INPUT + 1));
    const std::uint8_t flags = in.u8();
    c.unpaced = (flags & 0x01) != 0;
    c.delay_ns = in.u8() * 20'000LL;
    c.machine = read_machine(in);
    c.stream = in.bytes(in.u16() % (RecvelCase::MAX_STREAM + 1));
    while (!in.at_end() && c.faults.size() < RecvelCase::MAX_FAULTS) {
        StreamFault f;
        f.kind = static_cast<StreamFault::Kind>(in.u8() % StreamFault::KINDS);
        f.index = static_cast<std::uint16_t>(in.u16() % (c.stream.size() + 1));
        f.ns = in.u16() * 20'000LL;
        c.faults.push_back(f);
    }
    return c;
}

inline Bytes write_recvel_case(const RecvelCase& c) {
    Writer out;
    out.u8(static_cast<unsigned>(c.input.size()));
    out.bytes(c.input);
    out.u8(c.unpaced ? 0x01U : 0U);
    out.u8(static_cast<unsigned>(c.delay_ns / 20'000));
    write_machine(out, c.machine);
    out.u16(static_cast<unsigned>(c.stream.size()));
    out.bytes(c.stream);
    for (const StreamFault& f : c.faults) {
        out.u8(f.kind);
        out.u16(f.index);
        out.u16(static_cast<unsigned>(f.ns / 20'000));
    }
    return out.out;
}

}  // namespace bklink::fuzz
