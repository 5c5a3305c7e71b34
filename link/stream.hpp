// The transfer stream and the program image file layout.
//
// One format carries a file between the PC and the BK-0010 in both
// directions: a 4-byte header (load address, data length, each a 16-bit
// word, low byte first) and then exactly that many data bytes.  A program
// image file on disk is the same bytes.  Only sendel's stream for a program
// image file is preceded by the synchronisation byte.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace bklink {

constexpr std::uint8_t SYNC_BYTE = 0x55;  // octal 0125, sent and expected back
constexpr std::uint8_t CR = 0x0D;         // dropped from a text file
constexpr int HEADER_SIZE = 4;

struct TransferHeader {
    std::uint16_t address;
    std::uint16_t length;

    // The four bytes in the order they travel.
    std::array<std::uint8_t, HEADER_SIZE> bytes() const {
        return {static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)};
    }
    static TransferHeader from_bytes(const std::array<std::uint8_t, HEADER_SIZE>& b) {
        return {static_cast<std::uint16_t>(b[1] * 256 + b[0]),
                static_cast<std::uint16_t>(b[3] * 256 + b[2])};
    }
};

// Sendel's file classes, decided by the extension alone.
enum class FileClass {
    program_image,  // ".pbk": header and data as they stand, after the sync exchange
    text,           // ".tbk": address 0, every byte but CR
    raw,            // anything else: address 0, every byte
};

// The class of a file whose extension (from its first dot, the dot
// included, or empty) is `ext`.  Letter case is folded for a to z only.
FileClass classify(std::string_view ext);

// Whole-string comparison with the ASCII letters a to z folded to upper
// case and every other byte compared as it is.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace bklink
