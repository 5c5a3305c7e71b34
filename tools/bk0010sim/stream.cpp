/*
 * Splits a byte stream into a four-byte header, which is kept, and data and surplus bytes, which
 * are only counted; also writes a header's fields to a report.
 */
#include "tools/bk0010sim/stream.hpp"

#include <cstdint>
#include <string>

namespace bk0010sim {

bool IncomingStream::take(std::uint8_t byte) {
    // With a header length of 0 this holds right after the fourth byte, so the fifth already
    // counts as extra.
    if (complete()) {
        ++extra_bytes_;
        return false;
    }
    if (header_.size() < HEADER_SIZE) {
        header_.push_back(byte);
    } else {
        ++data_bytes_;
    }
    return true;
}

std::size_t IncomingStream::length() const {
    // Low byte first: 0x34 then 0x12 gives 0x1234. Until the header is whole, SIZE_MAX stands for
    // a length not yet known.
    return header_.size() == HEADER_SIZE ? static_cast<std::size_t>(header_[2] | header_[3] << 8)
                                         : SIZE_MAX;
}

void add_header(Report& report, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < HEADER_SIZE) {
        return;
    }
    const auto address = static_cast<unsigned long>(bytes[0] | bytes[1] << 8);
    const auto length = static_cast<unsigned long>(bytes[2] | bytes[3] << 8);
    report.add("address", std::to_string(address));
    report.add("address_octal", octal(address));
    report.add("length", std::to_string(length));
    report.add("length_octal", octal(length));
}

}  // namespace bk0010sim
