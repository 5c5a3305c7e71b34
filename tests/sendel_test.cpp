// Whole sendel runs in-process, with a scripted BK-0010 taking the file.
#include "sendel.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "fixtures.hpp"
#include "sim_bk.hpp"
#include "stdio_files.hpp"
#include "stream.hpp"

namespace bklink::testing {
namespace {

using bklink::testing::operator<<;

// Tests write an input file, run sendel_main in-process on a simulated World, and check the exit
// status, the console text and the bytes that reached the line. The fixture's World lasts for the
// whole test, so console text piles up across runs: a test that runs sendel several times clears
// the sink or builds a new World for each case. Tests that need huge, shrinking or failing files
// build the System by hand with their own Files.
class Sendel : public InScratchDir {
  protected:
    // Each port gets its own receiver, so a test can show that the chosen line carried the bytes
    // and the other stayed silent.
    Sendel() {
        w.uart(COM1_BASE).attach(&bk);
        w.uart(COM2_BASE).attach(&bk2);
    }

    int run(std::vector<std::string> args) {
        // The program name goes in before the pointers are taken: inserting later would move the
        // strings and leave argv dangling. With no arguments argc is therefore 1.
        args.insert(args.begin(), "sendel");
        std::vector<const char*> argv;
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        System sys = w.system();
        return sendel_main(static_cast<int>(argv.size()), argv.data(), sys);
    }
    std::string console() const { return w.sink.bytes; }
    Bytes line(int base = COM1_BASE) {
        // Draining comes first so that bytes still on their way when sendel_main returned are
        // counted.
        w.drain();
        return w.uart(base).line_bytes();
    }

    World w;
    sim::BkReceiver bk;
    sim::BkReceiver bk2;
};

const std::string USAGE =
    "\nПрограмма записи в БК0010 через последовательный порт"
    "\nКомандная строка:\n SENDEL Noname00.ext /COM1 /9600 "
    "\nПараметры с ключем / не обязательны,"
    "\nпо умолчанию /COM1 /9600\n";

TEST_F(Sendel, WithoutArgumentsShowsUsage) {
    EXPECT_EQ(run({}), EXIT_USAGE);
    EXPECT_EQ(console(), USAGE);
    // The usage text is shown before any port is opened.
    EXPECT_TRUE(w.ports.opened().empty());
}

// Command lines that are refused before the file is opened.
TEST_F(Sendel, RefusedCommandLines) {
    // The file exists, so a refusal in the cases that name it comes from the options and not from
    // a missing file.
    write_file("G.BIN", {1});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string speed = "\nНевернoe задание скорости ";
    const std::string bad = "\nНеверный параметр ";
    const std::string extra = "\nЛишний параметр ";
    // /65536 is refused like /0 because it is 0 in 16 bits. Too many parameters are reported
    // before their form is looked at, as x, y, z shows. The 13-character name breaks both limits
    // and gets the message about the name. In D.X\Y.BIN the extension runs from the first dot, 8
    // characters; from the last dot it would be .BIN and fit.
    const Case cases[] = {
        {{"G.BIN", "/COM1X"}, speed},
        {{"G.BIN", "/0"}, speed},
        {{"G.BIN", "/abc"}, speed},
        {{"G.BIN", "/COM3"}, speed},
        {{"G.BIN", "/65536"}, speed},
        {{"G.BIN", "/COM2", "9600"}, bad},
        {{"G.BIN", "COM2"}, bad},
        {{"G.BIN", "/COM1", "/COM2", "/9600"}, extra},
        {{"G.BIN", "x", "y", "z"}, extra},
        {{"ABCDEFGH.IJKL"}, "\nСлишком длинное имя файла: не более 12 символов\n"},
        {{"A.BCDE"}, "\nСлишком длинное расширение: не более 4 символов с точкой\n"},
        {{"D.X\\Y.BIN"}, "\nСлишком длинное расширение: не более 4 символов с точкой\n"},
    };
    for (const Case& c : cases) {
        // The World is shared by the cases, so the text of the previous one has to go. The check
        // that no port was opened can then wait until after the loop and cover them all.
        w.sink.bytes.clear();
        EXPECT_EQ(run(c.args), EXIT_USAGE) << c.args[1];
        EXPECT_EQ(console(), c.message) << c.args.back();
    }
    EXPECT_TRUE(w.ports.opened().empty());
}

// Options that are taken: the port and the divisor that reach the UART.
TEST_F(Sendel, OptionsChooseThePortAndTheDivisor) {
    write_file("E.BIN", {});
    struct Case {
        std::vector<std::string> options;
        int base;
        int divisor;
        int status;
    };
    // A divisor of 0xC200 or more runs the line at about 2 bit/s: the header
    // outlasts the send time limit, and some of its bytes are not sent.
    const Case cases[] = {
        {{}, COM1_BASE, 12, EXIT_DONE},
        {{"/com2"}, COM2_BASE, 12, EXIT_DONE},
        {{"/Com2", "/19200"}, COM2_BASE, 6, EXIT_DONE},
        {{"/COM2", "/COM1"}, COM1_BASE, 12, EXIT_DONE},
        {{"/2400", "/110"}, COM1_BASE, 1047, EXIT_DONE},
        {{"/1"}, COM1_BASE, 0xC200, EXIT_UNSENT},
        {{"/32767"}, COM1_BASE, 3, EXIT_DONE},
        {{"/38400"}, COM1_BASE, 0xFFFC, EXIT_UNSENT},
        {{"/57600"}, COM1_BASE, 0xFFF2, EXIT_UNSENT},
        {{"/-9600"}, COM1_BASE, 0xFFF4, EXIT_UNSENT},
        {{"/70000"}, COM1_BASE, 25, EXIT_DONE},
        {{"/ +115200"}, COM1_BASE, 0xFFF9, EXIT_UNSENT},  // 115200 is -15872 in 16 bits
        {{"/\t19200"}, COM1_BASE, 6, EXIT_DONE},          // atol skips a tab as it skips a blank
    };
    for (const Case& c : cases) {
        World fresh;
        std::vector<std::string> args = {"sendel", "E.BIN"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<const char*> argv;
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        System sys = fresh.system();
        EXPECT_EQ(sendel_main(static_cast<int>(argv.size()), argv.data(), sys), c.status);
        EXPECT_EQ(fresh.ports.opened(), std::vector<int>{c.base});
        EXPECT_EQ(fresh.uart(c.base).divisor(), c.divisor) << args.back();
    }
}

// A file that cannot be opened is named as typed, and why is said after it;
// nothing has touched the port.  A folder is refused here, not at its
// first read once the line is set.
TEST_F(Sendel, FileThatCannotBeOpenedIsRefusedBeforeThePort) {
    std::filesystem::create_directory("DIR.PBK");
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"/COM2"}, "нет такого файла"},
        {{"NoSuch.Pbk", "/COM2"}, "нет такого файла"},
        {{"NO/G.BIN"}, "нет такой папки"},
        {{"DIR.PBK"}, "это папка"},
        {{""}, "пустое имя"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        w.sink.bytes.clear();
        EXPECT_EQ(run(c.args), EXIT_FILE);
        EXPECT_EQ(console(), "\nНе могу открыть файл " + c.args[0] + ": " + c.reason + "\n");
    }
    EXPECT_TRUE(w.ports.opened().empty());
}

TEST_F(Sendel, EmptyRawFile) {
    write_file("EMPTY", {});
    EXPECT_EQ(run({"EMPTY"}), EXIT_DONE);
    // A raw or text file gets a header made by sendel, the address and then the length, low byte
    // first, and no 0x55 goes before it.
    EXPECT_EQ(line(), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(console(),
              "Передается файл EMPTY по адресу=0 длиной=0\n"
              "Передается не текстовый файл с расширением \n");
}

TEST_F(Sendel, TextFileDropsEveryCr) {
    write_file("NOTE.Tbk", {'A', 'B', 0x0D, 0x0A, 'C'});
    EXPECT_EQ(run({"NOTE.Tbk"}), EXIT_DONE);
    // Five bytes on disk become four on the line, and the header announces the four. The extension
    // is recognised whatever the case of its letters.
    EXPECT_EQ(line(), (Bytes{0, 0, 4, 0, 'A', 'B', 0x0A, 'C'}));
    EXPECT_EQ(console(),
              "Передается файл NOTE.Tbk по адресу=0 длиной=4\n"
              "Передается текстовый файл с расширением .Tbk\n"
              "3  \r2  \r1  \r0  \r");
}

TEST_F(Sendel, RawFileKeepsItsCrs) {
    // 0xFF and 0x1A are in the data because they are easily mistaken for an end of file: the first
    // as a char equal to EOF, the second as the DOS end-of-text mark.
    write_file("NOTE.bin", {'A', 'B', 0x0D, 0x0A, 'C', 0xFF, 0x1A});
    EXPECT_EQ(run({"NOTE.bin"}), EXIT_DONE);
    EXPECT_EQ(line(), (Bytes{0, 0, 7, 0, 'A', 'B', 0x0D, 0x0A, 'C', 0xFF, 0x1A}));
}

// A raw file that holds a program image (its first 4 bytes the header of
// the rest, as the .BIN files of archives and emulators do) goes as it
// always has, header and all at address 0, and the screen says what it
// looks like and how to send it as the image, before anything is sent.
TEST_F(Sendel, RawFileHoldingAProgramImageGoesAsItIsWithAWord) {
    const auto word = [](const std::string& length) {
        return "\nФайл G.BIN похож на образ программы (адрес 1000, длина " + length +
               ") и передается как есть, вместе с заголовком; как образ его передаст копия или "
               "ссылка с расширением .PBK\n";
    };
    struct Case {
        const char* name;
        Bytes file;
        std::string word;  // "" for none
    };
    const Case cases[] = {
        {"G.BIN", {0x00, 0x02, 0x03, 0x00, 7, 8, 9}, word("3")},
        {"G.BIN", {0x00, 0x02, 0x00, 0x00}, word("0")},
        {"G.BIN", {0x00, 0x02, 0x02, 0x00, 7, 8, 9}, ""},  // one byte more than its header
        {"G.BIN", {0x00, 0x02, 0x04, 0x00, 7, 8, 9}, ""},  // one byte less
        {"G.BIN", {0x00, 0x02, 0x00}, ""},
        {"G.TBK", {0x00, 0x02, 0x03, 0x00, 'A', 'B', 'C'}, ""},  // a text, whatever it holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.file));
        World fresh;
        sim::BkReceiver receiver;
        fresh.uart().attach(&receiver);
        write_file(c.name, c.file);
        System sys = fresh.system();
        const char* argv[] = {"sendel", c.name};
        EXPECT_EQ(sendel_main(2, argv, sys), EXIT_DONE);
        fresh.drain();
        const auto size = static_cast<std::uint8_t>(c.file.size());
        EXPECT_EQ(fresh.uart().line_bytes(), cat({{0, 0, size, 0}, c.file}));
        const std::string announcement = std::string("Передается файл ") + c.name;
        EXPECT_EQ(fresh.sink.bytes.rfind(c.word + announcement, 0), 0U) << fresh.sink.bytes;
    }
}

TEST_F(Sendel, TextOfNothingButCrsHasLengthZero) {
    // The length is counted after the CRs are dropped, so three bytes on disk are announced as 0.
    write_file("CR.TBK", {0x0D, 0x0D, 0x0D});
    EXPECT_EQ(run({"CR.TBK"}), EXIT_DONE);
    EXPECT_EQ(line(), (Bytes{0, 0, 0, 0}));
}

TEST_F(Sendel, ProgramImageAfterTheSyncExchange) {
    // The header gives address 0x0200, shown as 1000 in octal, and length 3, while five data bytes
    // follow it in the file.
    write_file("GAME.PBK", {0x00, 0x02, 0x03, 0x00, 7, 8, 9, 10, 11});
    EXPECT_EQ(run({"GAME.PBK", "/COM2"}), EXIT_DONE);
    // the two bytes past the header's length stay at home
    EXPECT_EQ(line(COM2_BASE), (Bytes{0x55, 0x00, 0x02, 0x03, 0x00, 7, 8, 9}));
    // Byte values and the address are printed in octal, so 0x55 reads 125. The countdown shows
    // what is still to go after each byte, from length minus one to 0.
    EXPECT_EQ(console(),
              "\nПередан байт 0125n"
              "\nПринят байт 125\n"
              "Передается файл GAME.PBK по адресу=1000 длиной=3\n"
              "Передается не текстовый файл с расширением .PBK\n"
              "2  \r1  \r0  \r");
    EXPECT_TRUE(line(COM1_BASE).empty());
}

TEST_F(Sendel, ProgramImageShortOfItsDataIsPaddedWithFF) {
    // The header promises two bytes and the file has none. The receiver waits for the announced
    // count, so both are made up as 0xFF.
    write_file("S.pbk", {0x00, 0x10, 0x02, 0x00});
    EXPECT_EQ(run({"S.pbk"}), EXIT_DONE);
    EXPECT_EQ(line(), (Bytes{0x55, 0x00, 0x10, 0x02, 0x00, 0xFF, 0xFF}));
}

TEST_F(Sendel, ProgramImageShorterThanItsHeaderIsRefusedBeforeSending) {
    write_file("T.PBK", {0x00, 0x10, 0x02});
    EXPECT_EQ(run({"T.PBK"}), EXIT_FILE);
    EXPECT_EQ(console(), "\nФайл T.PBK короче заголовка (4 байта)\n");
    // Not even the sync byte may go out, so the header has to be read in full before the exchange
    // starts.
    EXPECT_TRUE(line().empty());
}

struct SyncCase {
    const char* name;
    // Without a value the BK-0010 stays silent and the wait has to run out. A wrong value such as
    // 0xAA is shown in octal, 252.
    std::optional<std::uint8_t> answer;
    std::string console;
};

class SendelSync : public Sendel, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SendelSync, FailsWithStatus4AndSendsNothingMore) {
    bk.sync_answer = GetParam().answer;
    write_file("GAME.PBK", {0x00, 0x02, 0x03, 0x00, 7, 8, 9});
    EXPECT_EQ(run({"GAME.PBK"}), EXIT_LINE);
    EXPECT_EQ(console(), GetParam().console);
    // The header must not follow a failed exchange, or the BK-0010 would get bytes it has not
    // agreed to take.
    EXPECT_EQ(line(), Bytes{0x55});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SendelSync,
    ::testing::Values(SyncCase{"WrongAnswer", 0xAA,
                               "\nПередан байт 0125n\nПринят байт 252\n"
                               "\nОшибка при приеме-передаче\n"},
                      SyncCase{"NoAnswer", std::nullopt,
                               "\nПередан байт 0125n\nПрием из БК не работает по времени\n"
                               "\nОшибка при приеме-передаче\n"}),
    CaseName());

TEST_F(Sendel, SyncAnswerWithALineError) {
    // The scripted answer is switched off so that the byte placed on the line below is the one
    // sendel gets.
    bk.sync_answer.reset();
    write_file("GAME.PBK", {0x00, 0x02, 0x00, 0x00});
    sim::Sim8250& uart = w.uart();
    // The value is the right one, so the line error alone makes the run fail. The moment matters:
    // a frame at 9600 takes about 1 ms, so at 3 ms the 0x55 has gone out and sendel is waiting. A
    // byte that came before the run would be dropped as stale.
    w.clock.at(3'000'000, [&uart] { uart.arrive(0x55, true); });
    EXPECT_EQ(run({"GAME.PBK"}), EXIT_LINE);
    EXPECT_EQ(console(), "\nПередан байт 0125n\nОшибка при приеме\nОшибка при приеме-передаче\n");
}

TEST_F(Sendel, StaleByteBeforeTheRunIsDropped) {
    write_file("GAME.PBK", {0x00, 0x02, 0x00, 0x00});
    // Taken as the answer, 0xAA would end the run with status 4, as in the wrong-answer case;
    // success shows it was thrown away before the wait.
    w.uart().arrive(0xAA);
    EXPECT_EQ(run({"GAME.PBK"}), EXIT_DONE);
    EXPECT_NE(console().find("Принят байт 125"), std::string::npos);
}

TEST_F(Sendel, LongLengthIsAnnouncedSigned) {
    // The length is 0x9C40. The announcement prints it as a signed 16-bit number, 40000 - 65536 =
    // -25536, while the countdown is unsigned and octal: 39999 is 116077.
    Bytes file = {0x00, 0x00, 0x40, 0x9C};  // 40000 bytes
    file.resize(4 + 40000, 0x5A);
    write_file("BIG.PBK", file);
    EXPECT_EQ(run({"BIG.PBK", "/32767"}), EXIT_DONE);
    EXPECT_EQ(console().find("Передается файл BIG.PBK по адресу=0 длиной=-25536\n"
                             "Передается не текстовый файл с расширением .PBK\n"
                             "116077  \r116076  \r"),
              console().find("Передается файл"));
    // The signed announcement must not affect the transfer: one sync byte, four header bytes and
    // all 40000 data bytes go out.
    EXPECT_EQ(line().size(), 1U + 4 + 40000);
}

// The header's length has 16 bits: a count that reaches 65536 is refused
// after the count pass, before anything is sent.
TEST_F(Sendel, FileTooLongForTheHeaderIsRefused) {
    // 65536 is the smallest count that does not fit; 65535 still goes out, as the text file test
    // below shows.
    Bytes big(65536, 'x');
    write_file("BIG.BIN", big);
    EXPECT_EQ(run({"BIG.BIN"}), EXIT_FILE);
    EXPECT_EQ(console(), "\nФайл BIG.BIN слишком длинный: больше 65535 байт для передачи\n");
    EXPECT_TRUE(line().empty());
}

// A file of `size` bytes that exists only as a count: byte k is
// `byte_at(k)`.  Every read is counted.
class CountedFiles : public HeapFiles {
  public:
    // `byte_at` is a plain function pointer, so a lambda passed here must capture nothing.
    CountedFiles(std::uint64_t size, std::uint8_t (*byte_at)(std::uint64_t))
        : size_(size), byte_at_(byte_at) {}

    // Each open starts again at byte 0 with its own position, as the count pass and the send pass
    // need. `reads` belongs to the owner and adds up over the passes, so the owner must outlive
    // the files it opened.
    OpenFile open_read(const char*) override { return adopt(std::make_unique<Counted>(*this)); }
    OpenFile open_write(const char*) override { return {}; }

    std::uint64_t reads = 0;
    // A signal comes during that read, noted here.
    std::uint64_t signal_at_read = 0;
    NoteByHand* note = nullptr;

  private:
    struct Counted : File {
        explicit Counted(CountedFiles& owner) : files(owner) {}
        int get() override {
            if (at == files.size_) {
                return -1;
            }
            if (++files.reads == files.signal_at_read && files.note != nullptr) {
                files.note->signal_number = 2;  // the reads of a disk's file go on all the same
            }
            return files.byte_at_(at++);
        }
        bool failed() const override { return false; }
        SystemError error() const override { return {}; }
        bool put(std::uint8_t) override { return false; }
        bool truncate() override { return false; }
        bool sync() override { return false; }
        bool close() override { return true; }
        CountedFiles& files;
        std::uint64_t at = 0;
    };

    std::uint64_t size_;
    std::uint8_t (*byte_at_)(std::uint64_t);
};

// Counting never wraps: with more than 65535 bytes to send, a file is
// refused whatever its size (4 GiB + 10 once went out as a file of 10), and
// the count pass stops as soon as that is clear.  What counts is what would
// be sent: a text file's CR bytes do not.  A signal stops it at once.
TEST_F(Sendel, CountPastTheHeaderIsRefusedWhateverTheSize) {
    constexpr std::uint64_t FOUR_GIB_AND_TEN = (std::uint64_t{1} << 32) + 10;
    const auto letters = [](std::uint64_t) -> std::uint8_t { return 'x'; };
    const auto crs_then_letters = [](std::uint64_t k) -> std::uint8_t {
        return k < 70000 ? CR : 'x';
    };
    struct Case {
        std::string name;
        std::uint64_t size;
        std::uint8_t (*byte_at)(std::uint64_t);
        int status;
        std::uint64_t signal_at_read = 0;
    };
    const Case cases[] = {
        {"R.BIN", FOUR_GIB_AND_TEN, letters, EXIT_FILE},
        {"T.TBK", FOUR_GIB_AND_TEN, letters, EXIT_FILE},
        {"C.TBK", 70000 + 3, crs_then_letters, EXIT_DONE},
        {"S.BIN", FOUR_GIB_AND_TEN, letters, EXIT_SIGNAL_BASE + 2, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        sim::BkReceiver receiver;
        fresh.uart().attach(&receiver);
        CountedFiles files(c.size, c.byte_at);
        files.signal_at_read = c.signal_at_read;
        files.note = &fresh.note;
        System sys{fresh.ports, fresh.tick_clock, fresh.out, files, fresh.input, fresh.note};
        const char* argv[] = {"sendel", c.name.c_str()};
        const int status = sendel_main(2, argv, sys);
        fresh.drain();
        EXPECT_EQ(status, c.status);
        if (c.status == EXIT_DONE) {
            EXPECT_EQ(fresh.uart().line_bytes(), (Bytes{0, 0, 3, 0, 'x', 'x', 'x'}));
            continue;
        }
        EXPECT_TRUE(fresh.uart().line_bytes().empty());
        if (c.signal_at_read != 0) {
            EXPECT_EQ(fresh.sink.bytes, "\nПрервано\n");
            EXPECT_EQ(files.reads, c.signal_at_read);
        } else {
            EXPECT_EQ(fresh.sink.bytes,
                      "\nФайл " + c.name + " слишком длинный: больше 65535 байт для передачи\n");
            EXPECT_EQ(files.reads, 65536U);
        }
    }
}

TEST_F(Sendel, TextCountsOnlyWhatItSends) {
    Bytes big(65536, 'x');
    big[10] = 0x0D;  // 65535 bytes to send
    write_file("BIG.TBK", big);
    EXPECT_EQ(run({"BIG.TBK", "/32767"}), EXIT_DONE);
    const Bytes sent = line();
    ASSERT_EQ(sent.size(), 4U + 65535);
    // This is the largest length a header can hold, 0xFFFF, from a file one byte longer on disk.
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0, 0, 0xFF, 0xFF}));
}

// A BK-0010 that keeps THR busy for a while after the first data byte: the
// second one times out, the rest go on, and the run ends with status 5.
TEST_F(Sendel, BytesThatTimedOutAreCountedAtTheEnd) {
    struct SlowBk : sim::SimPeer {
        void on_byte_start(sim::Sim8250& uart, std::uint8_t) override {
            // The four header bytes start first, so the fifth start is the first data byte.
            if (++seen == 5) {
                // The hold must outlast the wait for one byte yet end within the wait for the
                // next, or the number of lost bytes would not be one.
                uart.keep_thr_busy_until(uart.clock().now_ns() + ticks_to_ns(5));
            }
        }
        int seen = 0;
    } slow;
    w.uart().attach(&slow);
    write_file("D.BIN", {1, 2, 3, 4});
    EXPECT_EQ(run({"D.BIN"}), EXIT_UNSENT);
    EXPECT_EQ(line(), (Bytes{0, 0, 4, 0, 1, 3, 4}));  // the second data byte is lost
    // The countdown moves on past the lost byte, so the time-out message stands between 3 and 2
    // and the run still reaches 0.
    EXPECT_EQ(console(),
              "Передается файл D.BIN по адресу=0 длиной=4\n"
              "Передается не текстовый файл с расширением .BIN\n"
              "3  \r\nCвязь с БК-0010 не работает !!!\n"
              "2  \r1  \r0  \r"
              "\nНе передано байт: 1\n");
}

// The last bytes are still in the UART, THR and the shift register, when
// the loop has handed the last one over.  The final status waits until
// the transmitter is empty: at 0 the BK-0010 has every byte, and a signal
// or a line that goes away in that wait ends the run as in any other.
TEST_F(Sendel, TheFinalStatusWaitsForTheLastByteToLeaveTheUart) {
    enum Event { none, signal, lost };
    struct Case {
        const char* what;
        Event event;
        int status;
        std::string ending;
    };
    const Case cases[] = {
        {"the line stays", none, EXIT_DONE, "1  \r0  \r"},
        {"Ctrl-C in the last byte", signal, EXIT_SIGNAL_BASE + 2, "0  \r\nПрервано\n"},
        {"the adapter pulled in the last byte", lost, EXIT_LINE,
         "0  \r\nСвязь с портом COM1 (/dev/ttyUSB0) потеряна: ошибка ввода-вывода\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World fresh;
        // The BK-0010: takes the file, and the event comes halfway through
        // the last byte's frame.
        struct TailBk : sim::BkReceiver {
            void on_byte_start(sim::Sim8250& uart, std::uint8_t /*byte*/) override {
                if (++started == 7 && at_last) {
                    uart.clock().after(uart.frame_ns() / 2, at_last);
                }
            }
            int started = 0;
            std::function<void()> at_last;
        } bk_tail;
        std::int64_t event_ns = -1;
        if (c.event != none) {
            bk_tail.at_last = [&fresh, &c, &event_ns] {
                event_ns = fresh.clock.now_ns();
                if (c.event == signal) {
                    fresh.note.signal_number = 2;
                } else {
                    fresh.uart().lose_line("/dev/ttyUSB0", EIO);
                }
            };
        }
        fresh.uart().attach(&bk_tail);
        write_file("T.BIN", {1, 2, 3});
        System sys = fresh.system();
        const char* argv[] = {"sendel", "T.BIN"};
        EXPECT_EQ(sendel_main(2, argv, sys), c.status);
        const std::string& screen = fresh.sink.bytes;
        ASSERT_GE(screen.size(), c.ending.size());
        EXPECT_EQ(screen.substr(screen.size() - c.ending.size()), c.ending);
        if (c.event == none) {
            EXPECT_EQ(bk_tail.received, (Bytes{0, 0, 3, 0, 1, 2, 3}));  // no drain needed
        } else {
            ASSERT_GE(event_ns, 0);
            EXPECT_LT(fresh.clock.now_ns() - event_ns, 10 * sim::DEFAULT_ACCESS_NS);
        }
    }
}

// A file whose device fails at the first read, in the count pass or in a
// program image's header: said so, with why, and nothing is sent.
TEST_F(Sendel, ReadErrorIsReported) {
    struct FailingFiles : HeapFiles {
        OpenFile open_read(const char*) override { return adopt(std::make_unique<Failing>()); }
        OpenFile open_write(const char*) override { return {}; }
        struct Failing : File {
            int get() override { return -1; }
            bool failed() const override { return true; }
            SystemError error() const override { return {Cause::io_error, EIO}; }
            bool put(std::uint8_t) override { return false; }
            bool truncate() override { return false; }
            bool sync() override { return false; }
            bool close() override { return true; }
        };
    } files;
    System sys{w.ports, w.tick_clock, w.out, files, w.input, w.note};
    for (const char* name : {"BAD.BIN", "BAD.PBK"}) {
        SCOPED_TRACE(name);
        w.sink.bytes.clear();
        const char* argv[] = {"sendel", name};
        EXPECT_EQ(sendel_main(2, argv, sys), EXIT_FILE);
        EXPECT_EQ(console(),
                  std::string("\nОшибка чтения файла ") + name + ": ошибка ввода-вывода\n");
    }
    EXPECT_TRUE(line().empty());
}

// Files whose later opens or final close fail.
class FaultyFiles : public HeapFiles {
  public:
    OpenFile open_read(const char* name) override {
        if (++opens > opens_allowed) {
            return OpenFile(SystemError{Cause::permission, EACCES});
        }
        if (opens == 2 && cut_before_reopen) {
            std::filesystem::resize_file(name, *cut_before_reopen);
        }
        OpenFile f = real.open_read(name);
        if (!f || !close_fails) {
            return f;
        }
        return adopt(std::make_unique<FailingClose>(std::move(f)));
    }
    OpenFile open_write(const char* name) override { return real.open_write(name); }

    struct FailingClose : File {
        explicit FailingClose(OpenFile f) : inner(std::move(f)) {}
        int get() override { return inner->get(); }
        bool failed() const override { return inner->failed(); }
        SystemError error() const override { return inner->error(); }
        bool put(std::uint8_t b) override { return inner->put(b); }
        bool truncate() override { return inner->truncate(); }
        bool sync() override { return inner->sync(); }
        bool close() override {
            inner->close();
            return false;
        }
        OpenFile inner;
    };

    StdioFiles real;
    int opens = 0;
    // High enough that opens succeed unless a test lowers it.
    int opens_allowed = 100;
    bool close_fails = false;
    // The size the file is cut to between the count pass and the send pass.
    std::optional<std::uintmax_t> cut_before_reopen;
};

TEST_F(Sendel, ReopenAfterTheCountPassFails) {
    FaultyFiles files;
    files.opens_allowed = 1;
    write_file("R.BIN", {1, 2});
    System sys{w.ports, w.tick_clock, w.out, files, w.input, w.note};
    const char* argv[] = {"sendel", "R.BIN"};
    EXPECT_EQ(sendel_main(2, argv, sys), EXIT_FILE);
    EXPECT_EQ(console(), "\nНе могу открыть файл R.BIN: нет прав доступа\n");
    EXPECT_TRUE(line().empty());
    EXPECT_EQ(w.ports.opened(), std::vector<int>{COM1_BASE});  // the line was set up
}

// A text or raw file that ends sooner in the send pass than in the count
// pass has changed under the transfer: the BK-0010 still gets the length it
// was given, 0377 for each byte missing, and the run ends with status 3.
TEST_F(Sendel, FileThatShrinksUnderTheTransferIsReported) {
    struct Case {
        std::string name;
        Bytes file;
        // R.BIN is counted as 6 and cut to 2, so 4 bytes are missing. T.TBK is counted as 3
        // without its CR; the two bytes left are 'A' and the CR, so one is sent and 2 are missing.
        // The shortage is counted in bytes to send, not in bytes on disk.
        std::uintmax_t cut_to;
        Bytes line;
        std::string screen_end;
    };
    const Case cases[] = {
        {"R.BIN",
         {1, 2, 3, 4, 5, 6},
         2,
         {0, 0, 6, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF},
         "0  \r\nФайл R.BIN изменился во время передачи: 4 байт не хватило, вместо них "
         "передано 0377\n"},
        {"T.TBK",
         {'A', CR, 'B', 'C'},
         2,
         {0, 0, 3, 0, 'A', 0xFF, 0xFF},
         "0  \r\nФайл T.TBK изменился во время передачи: 2 байт не хватило, вместо них "
         "передано 0377\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        sim::BkReceiver receiver;
        fresh.uart().attach(&receiver);
        write_file(c.name, c.file);
        FaultyFiles files;
        files.cut_before_reopen = c.cut_to;
        System sys{fresh.ports, fresh.tick_clock, fresh.out, files, fresh.input, fresh.note};
        const char* argv[] = {"sendel", c.name.c_str()};
        EXPECT_EQ(sendel_main(2, argv, sys), EXIT_FILE);
        fresh.drain();
        EXPECT_EQ(fresh.uart().line_bytes(), c.line);
        const std::string& screen = fresh.sink.bytes;
        ASSERT_GE(screen.size(), c.screen_end.size());
        // Just the end is compared, from the last countdown step on: the report has to come after
        // the padding has been sent.
        EXPECT_EQ(screen.substr(screen.size() - c.screen_end.size()), c.screen_end);
    }
}

TEST_F(Sendel, FailedFinalCloseGives255) {
    FaultyFiles files;
    files.close_fails = true;
    write_file("C.PBK", {0, 0, 1, 0, 42});
    System sys{w.ports, w.tick_clock, w.out, files, w.input, w.note};
    const char* argv[] = {"sendel", "C.PBK"};
    EXPECT_EQ(sendel_main(2, argv, sys), EXIT_CLOSE_FAILED);
    // The image went out whole, so the failed close alone sets the status.
    EXPECT_EQ(line(), (Bytes{0x55, 0, 0, 1, 0, 42}));
}

TEST_F(Sendel, NameOfTwelveCharactersFits) {
    write_file("ABCDEFGH.PBK", {0, 0, 0, 0});
    EXPECT_EQ(run({"ABCDEFGH.PBK"}), EXIT_DONE);
}

// The name's limits count characters as the locale spells them; a byte
// that is no character there counts as one.
TEST_F(Sendel, NameLimitsCountCharacters) {
    const std::string name_refused = "\nСлишком длинное имя файла: не более 12 символов\n";
    const std::string ext_refused = "\nСлишком длинное расширение: не более 4 символов с точкой\n";
    struct Case {
        const char* locale;
        std::string name;
        std::string refusal;  // "" when the file is sent
    };
    const Case cases[] = {
        {"C.UTF-8", "ПРИВЕТ.BIN", ""},  // 10 characters in 16 bytes
        {"C.UTF-8", "ПРИВЕТИК.BIN", ""},
        {"C.UTF-8", "ПРИВЕТИКИ.BIN", name_refused},
        {"C.UTF-8", "Ф.ДАТ", ""},  // an extension of 4 characters in 7 bytes
        {"C.UTF-8", "Ф.ДАТА", ext_refused},
        // Lead bytes with no continuation: not characters, one each.
        {"C.UTF-8", std::string(8, '\xD0') + ".BIN", ""},
        {"C.UTF-8", std::string(9, '\xD0') + ".BIN", name_refused},
        // A lead byte cut off by the name's end: one more.
        {"C.UTF-8", "ABCDEFGH.BI\xD0", ""},
        {"C.UTF-8", "ABCDEFGHI.BI\xD0", name_refused},
        {"C", "ПРИВЕТ.BIN", name_refused},  // 16 bytes, none a character in ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in " + c.locale);
        CtypeLocale locale(c.locale);
        ASSERT_TRUE(locale.ok()) << "no locale " << c.locale;
        write_file(c.name, {7});
        w.sink.bytes.clear();
        const int status = run({c.name});
        if (c.refusal.empty()) {
            EXPECT_EQ(status, EXIT_DONE);
            EXPECT_EQ(console().rfind("Передается файл " + c.name + " по адресу=0 длиной=1\n", 0),
                      0U);
        } else {
            EXPECT_EQ(status, EXIT_USAGE);
            EXPECT_EQ(console(), c.refusal);
        }
    }
}

// The limits and the extension are the file's own name's, after its
// folders as the system names them: a dot in a folder makes no extension,
// and a backslash or a drive is a folder only where the system says so.
// The messages show the path as given.
TEST_F(Sendel, FoldersBeforeTheNameAreTheWayToIt) {
    const std::string name_refused = "\nСлишком длинное имя файла: не более 12 символов\n";
    const std::string ext_refused = "\nСлишком длинное расширение: не более 4 символов с точкой\n";
    std::filesystem::create_directories("games/A.B");
    struct Case {
        PathSyntax syntax;
        std::string path;  // a file of that name, on this system
        std::string ext;   // as sent
        std::string refusal = "";
    };
    const Case cases[] = {
        {PathSyntax::posix, "games/GAME.PBK", ".PBK"},
        {PathSyntax::posix, "./G.tbk", ".tbk"},
        {PathSyntax::posix, "games/A.B/X", ""},
        {PathSyntax::posix, "games/ABCDEFGHI.PBK", "", name_refused},
        {PathSyntax::posix, "A.B\\G.PBK", "", ext_refused},
        {PathSyntax::dos, "games\\A.B\\GAME.PBK", ".PBK"},
        {PathSyntax::dos, "C:ABCDEFGH.BIN", ".BIN"},
        {PathSyntax::dos, "c:\\games/G.tbk", ".tbk"},
        {PathSyntax::dos, "games\\A.B\\X", ""},
        {PathSyntax::dos, ".\\ABCDEFGHI.PBK", "", name_refused},
        {PathSyntax::dos, "1:ABCDEFGH.BIN", "", name_refused},  // no drive: "1:" is its name's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        write_file(c.path, {0x00, 0x02, 0x01, 0x00, 9});
        World fresh;
        sim::BkReceiver receiver;
        fresh.uart().attach(&receiver);
        StdioFiles files(nullptr, c.syntax);
        System sys{fresh.ports, fresh.tick_clock, fresh.out, files, fresh.input, fresh.note};
        const char* argv[] = {"sendel", c.path.c_str()};
        const int status = sendel_main(2, argv, sys);
        fresh.drain();
        if (!c.refusal.empty()) {
            EXPECT_EQ(status, EXIT_USAGE);
            EXPECT_EQ(fresh.sink.bytes, c.refusal);
            continue;
        }
        EXPECT_EQ(status, EXIT_DONE) << fresh.sink.bytes;
        const FileClass cls = classify(c.ext.c_str());
        const Bytes sent = cls == FileClass::program_image
                               ? Bytes{0x55, 0x00, 0x02, 0x01, 0x00, 9}
                               : Bytes{0, 0, 5, 0, 0x00, 0x02, 0x01, 0x00, 9};
        EXPECT_EQ(fresh.uart().line_bytes(), sent);
        const std::string announced = "файл " + c.path + " по адресу=";
        EXPECT_NE(fresh.sink.bytes.find(announced), std::string::npos) << fresh.sink.bytes;
        const std::string cls_line =
            std::string(cls == FileClass::text ? "Передается текстовый"
                                               : "Передается не текстовый") +
            " файл с расширением " + c.ext + "\n";
        EXPECT_NE(fresh.sink.bytes.find(cls_line), std::string::npos) << fresh.sink.bytes;
    }
}

// The note is looked at in every pass of a wait: the run ends within a few
// register accesses of the signal.
TEST_F(Sendel, InterruptionDropsRtsAndEndsWith130) {
    constexpr std::int64_t SIGNAL_NS = 100'000'000;
    // With no answer coming, sendel is still waiting for the sync byte when the signal arrives at
    // 100 ms.
    bk.sync_answer.reset();
    write_file("GAME.PBK", {0x00, 0x02, 0x00, 0x00});
    w.interrupt_at(SIGNAL_NS, 2);
    EXPECT_EQ(run({"GAME.PBK"}), EXIT_SIGNAL_BASE + 2);
    EXPECT_EQ(console(), "\nПередан байт 0125n\nПрервано\n");
    // The modem control register is cleared at set-up, raised to RTS for the wait, and cleared
    // again on the way out, so the BK-0010 is not left invited to send.
    EXPECT_EQ(w.uart().mcr_history(), (Bytes{0, bits::MCR_RTS, 0}));
    // The clock is the simulated one, so the bound holds whatever the speed of the machine: ten
    // register accesses at most after the signal.
    EXPECT_LT(w.clock.now_ns() - SIGNAL_NS, 10 * sim::DEFAULT_ACCESS_NS);
}

TEST_F(Sendel, ConsoleIsCodePage866WhenNotOnAUtf8Terminal) {
    World dos({}, Encoding::cp866);
    System sys = dos.system();
    const char* argv[] = {"sendel"};
    EXPECT_EQ(sendel_main(1, argv, sys), EXIT_USAGE);
    EXPECT_EQ(dos.sink.bytes, utf8_to_cp866<std::string>(USAGE));
    // Position 1 skips the leading line feed, and nine letters take nine bytes in this code page.
    // Spelled-out bytes check the converter as well, since the comparison above uses it on both
    // sides.
    EXPECT_EQ(dos.sink.bytes.substr(1, 9), "\x8F\xE0\xAE\xA3\xE0\xA0\xAC\xAC\xA0");  // Программа
}

}  // namespace
}  // namespace bklink::testing
