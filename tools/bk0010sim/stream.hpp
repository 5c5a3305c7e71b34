// The transfer stream as the BK-0010 sees it: the header (load address and
// length, each low byte first), then that length of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/bk0010sim/report.hpp"

namespace bk0010sim {

constexpr std::size_t HEADER_SIZE = 4;

// A stream as it comes, split into header, data and what lies past it.
class IncomingStream {
  public:
    // Takes the next byte: true when it belongs to the stream, false when
    // it lies past its end (then it is only counted).
    bool take(std::uint8_t byte);

    bool complete() const { return header_.size() == HEADER_SIZE && data_bytes_ == length(); }
    // The header's length; SIZE_MAX until the header is whole.
    std::size_t length() const;
    const std::vector<std::uint8_t>& header() const { return header_; }
    std::size_t stream_bytes() const { return header_.size() + data_bytes_; }
    std::size_t extra_bytes() const { return extra_bytes_; }

  private:
    std::vector<std::uint8_t> header_;
    std::size_t data_bytes_ = 0;
    std::size_t extra_bytes_ = 0;
};

// address, address_octal, length and length_octal from the first
// HEADER_SIZE bytes of `bytes`; nothing while they are fewer.
void add_header(Report& report, const std::vector<std::uint8_t>& bytes);

}  // namespace bk0010sim
