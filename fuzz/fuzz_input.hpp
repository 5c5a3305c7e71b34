// The byte layout of a fuzz input: little-endian fields read in order.  A
// field past the end of the input reads as zero, so every byte string is a
// valid input; the seed writer builds the same layout from readable cases.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bklink::fuzz {

using Bytes = std::vector<std::uint8_t>;

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const std::uint8_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    // Up to `n` bytes, fewer where the input ends.
    Bytes bytes(std::size_t n) {
        const std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        Bytes out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }
    bool at_end() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class Writer {
  public:
    void u8(unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
    void text(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

    Bytes out;
};

// A file or a stream as a few pieces, so that a short input stands for a
// long transfer: a 64 KB file is a handful of bytes, and a mutation of one
// count moves its end, or the byte a fault falls on, anywhere in it.
struct Piece {
    enum Kind : std::uint8_t {
        literal,  // `bytes` as they stand
        run,      // `count` bytes `value`
        ramp,     // `count` bytes from `value` up, `step` apart (mod 256)
        repeat,   // `count` bytes of the string so far, from its start, over again
    };
    Kind kind = literal;
    Bytes bytes;              // literal: 0 to MAX_LITERAL bytes
    std::uint32_t count = 0;  // run, ramp, repeat: 0 to MAX_COUNT
    std::uint8_t value = 0;
    std::uint8_t step = 1;

    static constexpr std::size_t MAX_LITERAL = 63;
    static constexpr std::uint32_t MAX_COUNT = 0x1FFFF;
    static constexpr std::size_t MAX_PIECES = 8;
};
using Pieces = std::vector<Piece>;

// Where an event or a fault falls in a stream: at byte `at`, counted
// from the first byte or back from the last, and again every `every` bytes
// after that (0: once), at most MAX_TIMES times.  A repeated pause reaches
// every part of a long transfer from a single entry.
struct Spot {
    std::uint16_t at = 0;
    bool from_end = false;
    std::uint16_t every = 0;

    static constexpr std::size_t MAX_TIMES = 16;
};

// `at`, then `every`; from_end is a bit of the entry's first byte.
inline Spot read_spot(Reader& in, bool from_end) {
    Spot s;
    s.from_end = from_end;
    s.at = in.u16();
    s.every = in.u16();
    return s;
}

inline void write_spot(Writer& out, const Spot& s) {
    out.u16(s.at);
    out.u16(s.every);
}

// The bytes a spot falls on in a stream of `size` bytes, in order.  `at` is
// taken modulo the size, so that every value names a byte.
inline std::vector<std::size_t> spot_bytes(const Spot& s, std::size_t size) {
    std::vector<std::size_t> out;
    if (size == 0) {
        return out;
    }
    const std::size_t first = s.from_end ? size - 1 - s.at % size : s.at % size;
    for (std::size_t k = first; k < size && out.size() < Spot::MAX_TIMES; k += s.every) {
        out.push_back(k);
        if (s.every == 0) {
            break;
        }
    }
    return out;
}

// A long transfer costs a hundred times a short one, so a case asks for it
// in the four high bits of a flag byte: 1 in 16 of random ones.  Otherwise
// its file or stream is cut to SHORT_MAX bytes.
constexpr std::size_t SHORT_MAX = 1024;
constexpr unsigned LONG_FLAGS = 0xF0;
inline bool asks_long(std::uint8_t flags) {
    return (flags & LONG_FLAGS) == LONG_FLAGS;
}

// Readable pieces for the seeds.
inline Piece literal(Bytes bytes) {
    Piece p;
    p.bytes = std::move(bytes);
    return p;
}
inline Piece run_of(std::uint32_t count, std::uint8_t value) {
    Piece p;
    p.kind = Piece::run;
    p.count = count;
    p.value = value;
    return p;
}
inline Piece ramp_of(std::uint32_t count, std::uint8_t first, std::uint8_t step = 1) {
    Piece p;
    p.kind = Piece::ramp;
    p.count = count;
    p.value = first;
    p.step = step;
    return p;
}
inline Piece repeated(std::uint32_t count) {
    Piece p;
    p.kind = Piece::repeat;
    p.count = count;
    return p;
}

// A count of pieces, then each: a byte whose low 2 bits are the kind.  A
// literal's length is the byte's other 6 bits, its bytes follow; the others
// give bit 16 of their count in bit 2, then its low 16 bits, then `value`
// (run, ramp) and `step` (ramp).
inline Pieces read_pieces(Reader& in) {
    Pieces out(in.u8() % (Piece::MAX_PIECES + 1));
    for (Piece& p : out) {
        const std::uint8_t head = in.u8();
        p.kind = static_cast<Piece::Kind>(head & 0x03);
        if (p.kind == Piece::literal) {
            p.bytes = in.bytes(head >> 2);
            continue;
        }
        p.count = in.u16() | ((head & 0x04U) << 14);
        if (p.kind != Piece::repeat) {
            p.value = in.u8();
        }
        if (p.kind == Piece::ramp) {
            p.step = in.u8();
        }
    }
    return out;
}

// A literal longer than a piece can hold is written as several.
inline void write_pieces(Writer& out, const Pieces& given) {
    Pieces pieces;
    for (const Piece& p : given) {
        if (p.kind != Piece::literal) {
            pieces.push_back(p);
            continue;
        }
        std::size_t at = 0;
        do {
            const std::size_t n = std::min(Piece::MAX_LITERAL, p.bytes.size() - at);
            pieces.push_back(literal(Bytes(p.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                           p.bytes.begin() + static_cast<std::ptrdiff_t>(at + n))));
            at += n;
        } while (at < p.bytes.size());
    }
    out.u8(static_cast<unsigned>(pieces.size()));
    for (const Piece& p : pieces) {
        if (p.kind == Piece::literal) {
            out.u8(p.kind | static_cast<unsigned>(p.bytes.size() << 2));
            out.bytes(p.bytes);
            continue;
        }
        out.u8(p.kind | ((p.count >> 14) & 0x04U));
        out.u16(p.count & 0xFFFF);
        if (p.kind != Piece::repeat) {
            out.u8(p.value);
        }
        if (p.kind == Piece::ramp) {
            out.u8(p.step);
        }
    }
}

// The bytes that `pieces` stand for, at most `max_size` of them.
inline Bytes build(const Pieces& pieces, std::size_t max_size) {
    Bytes out;
    for (const Piece& p : pieces) {
        const std::size_t room = max_size - out.size();
        const std::size_t n = p.kind == Piece::literal ? p.bytes.size() : p.count;
        const std::size_t take = n < room ? n : room;
        switch (p.kind) {
            case Piece::literal:
                out.insert(out.end(), p.bytes.begin(),
                           p.bytes.begin() + static_cast<std::ptrdiff_t>(take));
                break;
            case Piece::run:
                out.insert(out.end(), take, p.value);
                break;
            case Piece::ramp:
                for (std::size_t i = 0; i < take; ++i) {
                    out.push_back(static_cast<std::uint8_t>(p.value + i * p.step));
                }
                break;
            case Piece::repeat:
                if (!out.empty()) {
                    const std::size_t period = out.size();
                    for (std::size_t i = 0; i < take; ++i) {
                        out.push_back(out[i % period]);
                    }
                }
                break;
        }
    }
    return out;
}

}  // namespace bklink::fuzz
