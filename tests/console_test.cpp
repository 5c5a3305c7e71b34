// Console text: code page 866, 16-bit number formats, buffering.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace bklink::testing {
namespace {

TEST(Cp866, RussianAlphabetAndLatinLetters) {
    struct Case {
        const char* utf8;
        std::string cp866;
    };
    const Case cases[] = {
        {"А", "\x80"},
        {"Я", "\x9F"},
        {"а", "\xA0"},
        {"п", "\xAF"},
        {"р", "\xE0"},
        {"я", "\xEF"},
        {"Ё", "\xF0"},
        {"ё", "\xF1"},
        // the Latin C of the send message stays a Latin C
        {"Cвязь", "C\xA2\xEF\xA7\xEC"},
        {"é€", "??"},
        {"\xD0", "?"},  // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_to_cp866<std::string>(c.utf8), c.cp866) << c.utf8;
    }
}

TEST(NumberFormats, SixteenBitOctalAndSignedDecimal) {
    EXPECT_EQ(octal16(0).view(), "0");
    EXPECT_EQ(octal16(8).view(), "10");
    EXPECT_EQ(octal16(32768).view(), "100000");
    // Sixteen bits in octal are one digit for the top bit and five digits of three bits, so -1 and
    // 65535 both give 177777.
    EXPECT_EQ(octal16(65535).view(), "177777");
    EXPECT_EQ(octal16(-1).view(), "177777");
    EXPECT_EQ(octal16(39999).view(), "116077");
    // From 32768 up the value reads as negative: 40000 - 65536 = -25536.
    EXPECT_EQ(decimal16(40000).view(), "-25536");
    EXPECT_EQ(decimal16(32767).view(), "32767");
    EXPECT_EQ(decimal16(65535).view(), "-1");
}

TEST(ConsolePrint, ConvertsOnlyTheProgramsOwnText) {
    StringSink sink;
    {
        Console out(sink, Encoding::cp866, Buffering::immediate);
        // a name typed in UTF-8 keeps its bytes; the message around it converts
        out.print("\nНе могу открыть файл %s\n", {"ДОМ.bin"});
        out.print("%o  \r%d%%", {40000, 40000});
    }
    EXPECT_EQ(sink.bytes,
              "\n\x8D\xA5 \xAC\xAE\xA3\xE3 \xAE\xE2\xAA\xE0\xEB\xE2\xEC \xE4\xA0\xA9"
              "\xAB ДОМ.bin\n116100  \r-25536%");
}

TEST(ConsolePrint, Utf8TerminalGetsTheTextAsWritten) {
    StringSink sink;
    Console out(sink, Encoding::utf8, Buffering::immediate);
    out.print("\nsumm=%o\n Готов к приему файла %s", {8, "A.B"});
    EXPECT_EQ(sink.bytes, "\nsumm=10\n Готов к приему файла A.B");
}

// Text from outside the program (another program's name, what a USB device
// says of itself, a refused name line) reaches the screen with nothing that a
// terminal would act on.
TEST(ConsolePrint, ShownTextMakesControlCharactersVisible) {
    struct Case {
        std::string bytes;
        std::string printed;
    };
    const Case cases[] = {
        {"GAME.PBK\x1B[D", "GAME.PBK^[[D"},
        {std::string("\t\x7F\x00\r\n", 5), "^I^?^@^M^J"},
        {"\xC2\x9BK", "^[[K"},                // CSI as a C1 control, in UTF-8
        {"\xC2\x85\xC2\xA0", "^[E\xC2\xA0"},  // NEL is one; a no-break space is not
        {"\xC2", "\xC2"},                     // cut short: a byte as any other
        {"ДОМ \x9B", "ДОМ \x9B"},             // printable, and a lone high byte, as they are
    };
    for (const Case& c : cases) {
        for (const Encoding encoding : {Encoding::utf8, Encoding::cp866}) {
            StringSink sink;
            Console out(sink, encoding, Buffering::immediate);
            out.print("[%s]", {PrintArg::shown(c.bytes)});
            EXPECT_EQ(sink.bytes, "[" + c.printed + "]") << c.printed;
        }
    }
}

// Code page 866 for a file or a pipe, and on a terminal only where the
// locale's character set is code page 866 itself.
TEST(ConsoleEncoding, Utf8OnEveryTerminalButACodePage866One) {
    struct Case {
        bool terminal;
        const char* charset;
        Encoding expected;
    };
    const Case cases[] = {
        {true, "UTF-8", Encoding::utf8},
        {true, "ANSI_X3.4-1968", Encoding::utf8},  // the C locale: LANG unset
        {true, "", Encoding::utf8},                // nothing known
        {true, "KOI8-R", Encoding::utf8},
        {true, "IBM866", Encoding::cp866},  // glibc's name for it
        {true, "CP866", Encoding::cp866},
        {true, "cp866", Encoding::cp866},
        {true, "866", Encoding::cp866},
        {true, "csIBM866", Encoding::cp866},
        {true, "CP8660", Encoding::utf8},
        {false, "UTF-8", Encoding::cp866},
        {false, "ANSI_X3.4-1968", Encoding::cp866},
    };
    for (const Case& c : cases) {
        // For a file the character set has no say: UTF-8 gives cp866 there but utf8 on a terminal.
        // The names match in upper or lower case, but only whole, so CP8660 is no match.
        EXPECT_EQ(encoding_for(c.terminal, c.charset), c.expected)
            << (c.terminal ? "terminal, " : "file, ") << c.charset;
    }
}

TEST(ConsolePrint, WindowsTextStreamEndsLinesWithCrLfAndKeepsBareCr) {
    StringSink sink;
    {
        // The text is shorter than 512 bytes, so it waits in the buffer until the console is
        // destroyed; the inner scope ends before the comparison for that reason.
        Console out(sink, Encoding::cp866, Buffering::blocks_512, LineEnd::crlf);
        out.print("\nsumm=%o\n", {8});
        out.print("%o   \r", {7});
        // A line end inside an argument converts too: A\nB arrives as A, CR, LF, B. The bare CR of
        // the print before stays, so CR, CR, LF follows the 7 and its blanks.
        out.print("\n\n Готов к приему файла %s", {"A\nB"});
    }
    EXPECT_EQ(sink.bytes,
              "\r\nsumm=10\r\n7   \r\r\n\r\n \x83\xAE\xE2\xAE\xA2 \xAA \xAF\xE0\xA8"
              "\xA5\xAC\xE3 \xE4\xA0\xA9\xAB\xA0 A\r\nB");
}

TEST(ConsoleBuffering, TerminalSeesEveryPrintAtOnce) {
    StringSink sink;
    Console out(sink, Encoding::cp866, Buffering::immediate);
    out.print("1  \r");
    out.print("0  \r");
    // Two prints of four bytes must arrive as two writes, not as one of eight.
    EXPECT_EQ(sink.sizes(), (std::vector<std::size_t>{4, 4}));
}

TEST(ConsoleBuffering, FileGetsBlocksOf512AndTheRestAtTheEnd) {
    StringSink sink;
    {
        Console out(sink, Encoding::cp866, Buffering::blocks_512);
        // 300 prints of 4 bytes make 1200: two full blocks go out within the loop, and the last
        // 1200 - 1024 = 176 bytes wait for the destructor.
        for (int i = 0; i < 300; ++i) {
            out.print("%o  \r", {7});  // 4 bytes each
        }
        EXPECT_EQ(sink.sizes(), (std::vector<std::size_t>{512, 512}));
    }
    EXPECT_EQ(sink.sizes(), (std::vector<std::size_t>{512, 512, 176}));
    EXPECT_EQ(sink.bytes.size(), 1200U);
}

}  // namespace
}  // namespace bklink::testing
