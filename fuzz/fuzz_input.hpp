// The byte layout of a fuzz input: little-endian fields read in order.  A
// field past the end of the input reads as zero, so every byte string is a
// valid input; the seed writer builds the same layout from readable cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bklink::fuzz {

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const std::uint8_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    // Up to `n` bytes, fewer where the input ends.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        const std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + take);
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
    void bytes(const std::vector<std::uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }
    void text(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

    std::vector<std::uint8_t> out;
};

}  // namespace bklink::fuzz
