// File classes and the transfer header.
#include "stream.hpp"

#include <gtest/gtest.h>

namespace bklink {
namespace {

TEST(FileClass, DecidedByTheExtensionWithAsciiCaseFolded) {
    struct Case {
        const char* ext;
        FileClass cls;
    };
    // The whole extension has to match, so a trailing space makes ".pbk " raw. The 0xD0 literal is
    // split in two because a hex escape takes in every hex digit after it, and the b of "bk" is
    // one.
    const Case cases[] = {
        {".pbk", FileClass::program_image},
        {".PBK", FileClass::program_image},
        {".Pbk", FileClass::program_image},
        {".tbk", FileClass::text},
        {".TBK", FileClass::text},
        {".bk", FileClass::raw},
        {".txt", FileClass::raw},
        {"", FileClass::raw},
        {".B\\X", FileClass::raw},
        {".pbk ", FileClass::raw},
        // only a to z fold: 0xD0 is not a letter to fold
        {".\xD0"
         "bk",
         FileClass::raw},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(c.ext), c.cls) << c.ext;
    }
}

TEST(TransferHeader, LowByteFirstBothWays) {
    // Octal 01000 is 0x0200, so its low byte 0x00 goes out before 0x02.
    const TransferHeader h{01000, 0xFFFF};
    const std::array<std::uint8_t, 4> bytes = {0x00, 0x02, 0xFF, 0xFF};
    EXPECT_EQ(h.bytes(), bytes);
    // Bytes 0x03, 0x80 read back as 0x8003, a length with its top bit set.
    const TransferHeader back = TransferHeader::from_bytes({0x34, 0x12, 0x03, 0x80});
    EXPECT_EQ(back.address, 0x1234);
    EXPECT_EQ(back.length, 0x8003);
}

}  // namespace
}  // namespace bklink
