// Whole recvel runs in-process, with a scripted BK-0010 sending the file.
#include "recvel.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "fixtures.hpp"
#include "platform.hpp"
#include "sim_bk.hpp"

namespace bklink::testing {
namespace {

using bklink::testing::operator<<;

// address 1000 (octal), then the data's length and bytes
Bytes stream_of(const Bytes& data) {
    const auto n = static_cast<std::uint16_t>(data.size());
    return cat(
        {{0x00, 0x02, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)},
         data});
}

const Bytes EIGHT = {10, 20, 30, 40, 50, 60, 70, 0xFF};

class Recvel : public InScratchDir {
  protected:
    // The BK-0010 sends `stream`, each byte one frame after RTS goes on.
    sim::BkSender& bk_sends(const Bytes& stream) {
        bk_ = std::make_unique<sim::BkSender>(stream);
        w.uart().attach(bk_.get());
        return *bk_;
    }
    int run(const std::string& input) {
        w.type(input);
        System sys = w.system();
        return recvel_main(sys);
    }
    std::string console() const { return w.sink.bytes; }
    std::uint8_t last_mcr() { return w.uart().mcr_history().back(); }

    World w;
    std::unique_ptr<sim::BkSender> bk_;
};

TEST_F(Recvel, ReceivesAndStoresAProgramImage) {
    bk_sends(stream_of(EIGHT));
    EXPECT_EQ(run("GAME.PBK\n\n"), EXIT_DONE);
    EXPECT_EQ(console(),
              "\nИмя файла ="
              "\n Готов к приему файла GAME.PBK"
              "\nИз адреса 1000 Длиной 10\n"
              "10   \r7   \r6   \r5   \r4   \r3   \r2   \r1   \r"
              "\nsumm=10\n");
    EXPECT_EQ(read_file("GAME.PBK"), stream_of(EIGHT));
    EXPECT_EQ(last_mcr(), 0);
    EXPECT_EQ(w.uart().rate_bps(), 8861);
}

TEST_F(Recvel, HeaderAloneWhenTheLengthIsZero) {
    bk_sends({0x00, 0x02, 0x00, 0x00});
    EXPECT_EQ(run("E.PBK\n\n"), EXIT_DONE);
    EXPECT_EQ(console(),
              "\nИмя файла =\n Готов к приему файла E.PBK\nИз адреса 1000 Длиной 0\n\nsumm=0\n");
    EXPECT_EQ(read_file("E.PBK"), (Bytes{0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(last_mcr(), 0);
}

TEST_F(Recvel, LengthsAreUnsigned) {
    const Bytes data(65535, 0x77);
    sim::BkSender& bk = bk_sends(cat({{0xFF, 0xFF, 0xFF, 0xFF}, data}));
    bk.delay_ns = -w.uart().frame_ns();  // unpaced: each byte lands as RTS goes on
    EXPECT_EQ(run("BIG.PBK\n\n"), EXIT_DONE);
    const std::string c = console();
    EXPECT_NE(c.find("\nИз адреса 177777 Длиной 177777\n177777   \r177776   \r"),
              std::string::npos);
    EXPECT_NE(c.find("\r1   \r\nsumm=177777\n"), std::string::npos);
    EXPECT_EQ(read_file("BIG.PBK").size(), 4U + 65535);
}

TEST_F(Recvel, TimeOutsAreAwaitedAgainWithoutLosingCount) {
    sim::BkSender& bk = bk_sends(stream_of(EIGHT));
    bk.extra_delay_ns[1] = ticks_to_ns(60);      // a header byte, past its 50 ticks
    bk.extra_delay_ns[4 + 2] = ticks_to_ns(12);  // the third data byte, past its 10
    EXPECT_EQ(run("GAME.PBK\n\n"), EXIT_DONE);
    EXPECT_EQ(console(),
              "\nИмя файла ="
              "\n Готов к приему файла GAME.PBK"
              "\nвремя приема прошло\n"
              "\nИз адреса 1000 Длиной 10\n"
              "10   \r7   \r\nвремя приема прошло\n6   \r5   \r4   \r3   \r2   \r1   \r"
              "\nsumm=10\n");
    EXPECT_EQ(read_file("GAME.PBK"), stream_of(EIGHT));
}

// A line error ends the run with status 4; the file keeps what came before
// it, and RTS stays raised as the failed wait left it.
struct LineErrorCase {
    const char* name;
    std::size_t index;  // in the stream
    bool overrun;       // else a framing error
    std::string console_tail;
    std::size_t file_size;
};

class RecvelLineError : public Recvel, public ::testing::WithParamInterface<LineErrorCase> {};

TEST_P(RecvelLineError, EndsWithStatus4) {
    const LineErrorCase& c = GetParam();
    sim::BkSender& bk = bk_sends(stream_of(EIGHT));
    (c.overrun ? bk.overruns : bk.framing_errors).insert(c.index);
    EXPECT_EQ(run("GAME.PBK\n\n"), EXIT_LINE);
    const std::string head = "\nИмя файла =\n Готов к приему файла GAME.PBK";
    EXPECT_EQ(console(), head + c.console_tail);
    const Bytes all = stream_of(EIGHT);
    EXPECT_EQ(read_file("GAME.PBK"),
              Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.file_size)));
    EXPECT_EQ(last_mcr(), bits::MCR_RTS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecvelLineError,
    ::testing::Values(
        // LSR 0151: DR, FE, THRE, TEMT
        LineErrorCase{"FramingOnThirdDataByte", 4 + 2, false,
                      "\nИз адреса 1000 Длиной 10\n10   \r7   \r\nОшибка при приеме= 151", 4 + 2},
        // LSR 0143: DR, OE, THRE, TEMT; the second header byte was overrun by the third
        LineErrorCase{"OverrunInTheHeader", 1, true, "\nОшибка при приеме= 143", 1}),
    CaseName());

TEST_F(Recvel, StaleByteBecomesTheFirstOne) {
    w.uart().arrive(0x00);
    bk_sends({0x02, 0x01, 0x00, 0x41});
    EXPECT_EQ(run("S.PBK\n\n"), EXIT_DONE);
    EXPECT_EQ(read_file("S.PBK"), (Bytes{0x00, 0x02, 0x01, 0x00, 0x41}));
}

TEST_F(Recvel, EndOfInputKeepsTheDefaultName) {
    bk_sends(stream_of({1, 2}));
    EXPECT_EQ(run(""), EXIT_DONE);
    EXPECT_NE(console().find("\n Готов к приему файла noname  .bk \n"), std::string::npos);
    EXPECT_EQ(read_file("noname  .bk "), stream_of({1, 2}));
}

TEST_F(Recvel, NameLines) {
    struct Case {
        std::string input;
        int status;
        std::string console;
    };
    const Case cases[] = {
        {"\n", EXIT_FILE, "\nИмя файла =\n Ошибка открытия файла : пустое имя\nsumm=0\n"},
        {"NO/SUCH/DIR\n", EXIT_FILE,
         "\nИмя файла =\n Ошибка открытия файла NO/SUCH/DIR: нет такой папки\nsumm=0\n"},
        {"ABCDEFGH.IJKL\n", EXIT_USAGE,
         "\nИмя файла =\nСлишком длинное имя файла: не более 12 символов\n\nsumm=0\n"},
        // more bytes than any name of 12 characters takes
        {std::string(200, 'A') + "\n", EXIT_USAGE,
         "\nИмя файла =\nСлишком длинное имя файла: не более 12 символов\n\nsumm=0\n"},
    };
    for (const Case& c : cases) {
        World fresh;
        fresh.type(c.input);
        System sys = fresh.system();
        EXPECT_EQ(recvel_main(sys), c.status) << c.input;
        EXPECT_EQ(fresh.sink.bytes, c.console);
        // init_port ran, and nothing more went over the line
        EXPECT_EQ(fresh.uart().mcr_history(), Bytes{0});
    }
    EXPECT_FALSE(std::filesystem::exists("ABCDEFGH.IJKL"));
}

// The name is taken as typed, blanks and all; a line with the control
// characters that a terminal's keys put there (an arrow's escape sequence,
// Tab, Ctrl and a letter, a NUL that once ended the name) holds keys, not a
// name: it is refused before any file is made, shown as a terminal shows
// them.  Control characters count before the length: the screen shows none.
TEST_F(Recvel, NameLineWithControlCharactersIsRefused) {
    struct Case {
        std::string typed;
        std::string shown;  // "" when it is taken
    };
    const Case cases[] = {
        {"GAME.PBK\x1B[D", "GAME.PBK^[[D"},
        {"HEL\t", "HEL^I"},
        {std::string("A.PBK\0XYZ", 9), "A.PBK^@XYZ"},
        {"\x7F\x1F.BK", "^?^_.BK"},
        {"\x1B[A\x1B[A\x1B[AGAME.PBK", "^[[A^[[A^[[AGAME.PBK"},
        {" PASTE.PBK ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        World fresh;
        sim::BkSender bk(stream_of({5}));
        fresh.uart().attach(&bk);
        fresh.type(c.typed + "\n\n");
        System sys = fresh.system();
        const int status = recvel_main(sys);
        if (c.shown.empty()) {
            EXPECT_EQ(status, EXIT_DONE);
            EXPECT_EQ(read_file(c.typed), stream_of({5}));
            continue;
        }
        EXPECT_EQ(status, EXIT_USAGE);
        EXPECT_EQ(fresh.sink.bytes,
                  "\nИмя файла =\nВ имени файла управляющие символы: " + c.shown + "\n\nsumm=0\n");
        EXPECT_TRUE(std::filesystem::is_empty(".")) << "no file made";
        EXPECT_EQ(fresh.uart().mcr_history(), Bytes{0});
    }
}

// Redirected, the console is written in blocks; what has been printed is
// out before each read of standard input all the same, so that the
// question is on the screen when the answer is awaited (recvel | tee).
TEST_F(Recvel, PromptIsOutBeforeEachRead) {
    struct Watching : Input {
        Watching(const StringSink& s, std::string text) : sink(s), typed(std::move(text)) {}
        int get() override {
            shown.push_back(sink.bytes);
            return typed.get();
        }
        const StringSink& sink;
        StringInput typed;
        std::vector<std::string> shown;  // the console at each read
    } input(w.sink, "P.PBK\n\n");
    bk_sends(stream_of({5}));
    Console buffered(w.sink, Encoding::utf8, Buffering::blocks_512);
    System sys{w.ports, w.tick_clock, buffered, *w.files, input, w.note};
    EXPECT_EQ(recvel_main(sys), EXIT_DONE);
    ASSERT_EQ(input.shown.size(), 7U);  // the name, its newline, the go-ahead
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(input.shown[k], "\nИмя файла =");
    }
    EXPECT_EQ(input.shown[6], "\nИмя файла =\n Готов к приему файла P.PBK");
}

// Twelve characters fit, as the locale spells them.
TEST_F(Recvel, NameOfTwelveCharactersFits) {
    CtypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    for (const std::string name : {"ABCDEFGH.PBK", "ПРОГРАММА.ЗВ"}) {
        World fresh;
        sim::BkSender bk(stream_of({5}));
        fresh.uart().attach(&bk);
        fresh.type(name + "\n\n");
        System sys = fresh.system();
        EXPECT_EQ(recvel_main(sys), EXIT_DONE) << name;
        EXPECT_EQ(read_file(name), stream_of({5}));
    }
    EXPECT_EQ(run("ПРОГРАММА.ЗВК\n\n"), EXIT_USAGE);
    EXPECT_EQ(console(),
              "\nИмя файла =\nСлишком длинное имя файла: не более 12 символов\n\nsumm=0\n");
}

// Each byte is written as it comes, so a full disk shows at the first byte
// that does not fit, and the run ends there.
TEST_F(Recvel, WriteFailureIsReported) {
    bk_sends(stream_of(EIGHT));
    EXPECT_EQ(run("/dev/full\n\n"), EXIT_FILE);
    EXPECT_EQ(console(),
              "\nИмя файла =\n Готов к приему файла /dev/full\nОшибка записи в файл /dev/full: нет "
              "места на диске\n");
    EXPECT_EQ(last_mcr(), 0);
}

// A signal, or a line that goes away, while recvel waits for the 4th data
// byte: the run ends within a few register accesses, the file keeps what
// came, and the message is printed once.
struct EarlyEndCase {
    const char* name;
    bool interrupted;  // else the line is lost
    int status;
    std::string message;
    std::uint8_t mcr_after;
};

class RecvelEarlyEnd : public Recvel, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(RecvelEarlyEnd, KeepsWhatCame) {
    const EarlyEndCase& c = GetParam();
    const std::int64_t fault_ns = ticks_to_ns(30);
    sim::BkSender& bk = bk_sends(stream_of(EIGHT));
    bk.extra_delay_ns[4 + 3] = ticks_to_ns(100);  // the BK-0010 stalls before the 4th data byte
    if (c.interrupted) {
        w.interrupt_at(fault_ns, 15);
    } else {
        w.lose_line_at(fault_ns, "/dev/pts/7", EIO);
    }
    EXPECT_EQ(run("GAME.PBK\n\n"), c.status);
    EXPECT_LT(w.clock.now_ns() - fault_ns, 10 * sim::DEFAULT_ACCESS_NS);
    const std::string text = console();
    ASSERT_GE(text.size(), c.message.size());
    EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message);
    EXPECT_EQ(text.find(c.message), text.size() - c.message.size());
    const Bytes all = stream_of(EIGHT);
    EXPECT_EQ(read_file("GAME.PBK"), Bytes(all.begin(), all.begin() + 4 + 3));
    EXPECT_EQ(last_mcr(), c.mcr_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecvelEarlyEnd,
    ::testing::Values(
        EarlyEndCase{"Interruption", true, 143, "\nвремя приема прошло\n\nПрервано\n", 0},
        EarlyEndCase{"LostLine", false, EXIT_LINE,
                     "\nСвязь с портом COM1 (/dev/pts/7) потеряна: ошибка ввода-вывода\n",
                     bits::MCR_RTS}),
    CaseName());

// Standard input that ends because a signal has come (a read that waited
// at the terminal, cut short).
class InterruptedInput : public Input {
  public:
    explicit InterruptedInput(NoteByHand& note) : note_(note) {}
    int get() override {
        note_.signal_number = 2;
        return -1;
    }

  private:
    NoteByHand& note_;
};

// Ctrl-C at the prompt ends the run there: no file is made, RTS is down.
TEST_F(Recvel, InterruptionAtThePromptEndsTheRun) {
    InterruptedInput input(w.note);
    System sys{w.ports, w.tick_clock, w.out, *w.files, input, w.note};
    EXPECT_EQ(recvel_main(sys), EXIT_SIGNAL_BASE + 2);
    EXPECT_EQ(console(), "\nИмя файла =\nПрервано\n");
    EXPECT_EQ(w.uart().mcr_history(), (Bytes{0, 0}));
    EXPECT_FALSE(std::filesystem::exists("noname  .bk "));
}

// An existing file keeps its contents until the BK-0010's first byte has
// come, and from then on holds exactly what came, each byte on the disk as
// soon as it has come.
TEST_F(Recvel, ExistingFileIsReplacedWhenTheFirstByteComes) {
    const Bytes old(1000, 0x5A);  // longer than what comes
    const Bytes all = stream_of(EIGHT);
    struct Case {
        const char* name;
        std::optional<std::size_t> stall_before;  // the BK-0010 stops there; the user ends the run
        Bytes on_disk;                            // during the stall, and after the run
        int status;
    };
    const Case cases[] = {
        {"BeforeTheFirstByte", 0, old, 143},
        {"InTheHeader", 2, Bytes(all.begin(), all.begin() + 2), 143},
        {"InTheData", 4 + 3, Bytes(all.begin(), all.begin() + 4 + 3), 143},
        {"Whole", std::nullopt, all, EXIT_DONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        sim::BkSender bk(all);
        fresh.uart().attach(&bk);
        write_file("OLD.PBK", old);
        Bytes during;
        if (c.stall_before) {
            bk.extra_delay_ns[*c.stall_before] = ticks_to_ns(100);
            fresh.clock.at(ticks_to_ns(30), [&] { during = read_file("OLD.PBK"); });
            fresh.interrupt_at(ticks_to_ns(31), 15);
        }
        fresh.type("OLD.PBK\n\n");
        System sys = fresh.system();
        EXPECT_EQ(recvel_main(sys), c.status);
        if (c.stall_before) {
            EXPECT_EQ(during, c.on_disk);
        }
        EXPECT_EQ(read_file("OLD.PBK"), c.on_disk);
    }
}

// Done is reported only once the file is on the disk: it is synced before
// the final close, and a sync or a close that fails is a write that failed.
TEST_F(Recvel, DoneOnlyOnceTheFileIsOnTheDisk) {
    struct Recording : HeapFiles {
        OpenFile open_read(const char*) override { return {}; }
        OpenFile open_write(const char* name) override {
            return adopt(std::make_unique<Logged>(real->open_write(name), *this));
        }
        struct Logged : File {
            Logged(OpenFile f, Recording& owner) : inner(std::move(f)), files(owner) {}
            int get() override { return -1; }
            bool failed() const override { return inner->failed(); }
            SystemError error() const override {
                return files.sync_fails || files.close_fails ? SystemError{Cause::io_error, EIO}
                                                             : inner->error();
            }
            bool put(std::uint8_t b) override { return inner->put(b); }
            bool truncate() override { return inner->truncate(); }
            bool sync() override {
                files.calls += "sync ";
                return !files.sync_fails && inner->sync();
            }
            bool close() override {
                files.calls += "close ";
                return inner->close() && !files.close_fails;
            }
            OpenFile inner;
            Recording& files;
        };
        std::unique_ptr<Files> real = make_system_files();
        std::string calls;
        bool sync_fails = false;
        bool close_fails = false;
    };
    struct Case {
        const char* name;
        bool sync_fails;
        bool close_fails;
    };
    const Case cases[] = {
        {"both work", false, false},
        {"sync fails", true, false},
        {"close fails", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World fresh;
        sim::BkSender bk(stream_of({1, 2}));
        fresh.uart().attach(&bk);
        Recording files;
        files.sync_fails = c.sync_fails;
        files.close_fails = c.close_fails;
        fresh.type("S.PBK\n\n");
        System sys{fresh.ports, fresh.tick_clock, fresh.out, files, fresh.input, fresh.note};
        const bool stored = !c.sync_fails && !c.close_fails;
        EXPECT_EQ(recvel_main(sys), stored ? EXIT_DONE : EXIT_FILE);
        EXPECT_EQ(files.calls, "sync close ");
        const std::string end =
            stored ? "1   \r\nsumm=2\n"
                   : "\nОшибка записи в файл S.PBK: ошибка ввода-вывода\n\nsumm=2\n";
        EXPECT_EQ(fresh.sink.bytes.substr(fresh.sink.bytes.size() - end.size()), end);
        EXPECT_EQ(read_file("S.PBK"), stream_of({1, 2}));
    }
}

// Ports that cannot be had, as a backend reports them: at the open, or
// from the UART at the write that applies the rate.
class RefusingPorts : public Ports {
  public:
    RefusingPorts(PortProblem problem, bool at_open) : problem_(problem), at_open_(at_open) {}

    Uart* open(int, PortProblem& problem) override {
        if (at_open_) {
            problem = problem_;
            return nullptr;
        }
        return &uart_;
    }

  private:
    // Refuses the rate at the LCR write that applies it.
    class RefusingUart : public Uart {
      public:
        explicit RefusingUart(const PortProblem& problem) : problem_(problem) {}
        std::uint8_t read(int) override { return 0; }
        void write(int offset, std::uint8_t value) override {
            refused_ = refused_ || (offset == reg::LCR && (value & bits::LCR_DLAB) == 0);
            ++writes_after_refusal_;
        }
        const PortProblem* problem() const override { return refused_ ? &problem_ : nullptr; }
        int writes() const { return writes_after_refusal_; }

      private:
        PortProblem problem_;
        bool refused_ = false;
        int writes_after_refusal_ = 0;
    };

    PortProblem problem_;
    bool at_open_;

  public:
    RefusingUart uart_{problem_};
};

TEST(PortUnavailable, EndsWithStatus2AndSaysWhy) {
    struct Case {
        PortProblem problem;
        bool at_open;
        std::string message;
    };
    const Case cases[] = {
        {{PortFault::permission, "/dev/ttyUSB0", EACCES, 0, 0, {}, 0},
         true,
         "\nНет доступа к порту COM1 (/dev/ttyUSB0): нет прав доступа\n"
         "Добавьте себя в группу dialout и войдите в систему заново\n"},
        // A reason the programs have no words for: the system's own.
        {{PortFault::setup, "/dev/ttyUSB0", EINVAL, 0, 0, {}, 0},
         true,
         "\nПорт COM1 (/dev/ttyUSB0) не настраивается: Invalid argument\n"},
        {{PortFault::busy, "/dev/ttyUSB0", 0, 0, 0, {}, 0},
         true,
         "\nПорт COM1 (/dev/ttyUSB0) занят другой программой\n"},
        {{PortFault::busy, "/dev/ttyUSB0", 0, 0, 0, "minicom", 1234},
         true,
         "\nПорт COM1 (/dev/ttyUSB0) занят другой программой\n"
         "Его держит minicom (PID 1234)\n"},
        // A program names itself: its escape sequences do not reach the screen.
        {{PortFault::busy, "/dev/ttyUSB0", 0, 0, 0, "\x1B]0;x\x07\x1B[2J", 99},
         true,
         "\nПорт COM1 (/dev/ttyUSB0) занят другой программой\n"
         "Его держит ^[]0;x^G^[[2J (PID 99)\n"},
        {{PortFault::own_terminal, "/dev/pts/3", 0, 0, 0, {}, 0},
         true,
         "\nПорт COM1 (/dev/pts/3) - терминал самой программы, его нельзя перенастраивать\n"
         "Укажите другое устройство в переменной BKLINK_COM1\n"},
        {{PortFault::rate_off, "/dev/ttyUSB0", 0, 8862, 9600, {}, 0},
         false,
         "\nПорт COM1 (/dev/ttyUSB0) дает 9600 бит/с вместо 8862 бит/с\n"},
        {{PortFault::rate_refused, "COM5", 87, 115200, 0, {}, 0},
         false,
         "\nПорт COM1 (COM5) не дает скорость 115200 бит/с\n"},
        {{PortFault::no_uart, "3F8h", 0, 0, 0, {}, 0},
         true,
         "\nПорт COM1: по адресу 3F8h нет UART\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        World w;
        RefusingPorts ports(c.problem, c.at_open);
        w.type("X\n\n");
        System sys{ports, w.tick_clock, w.out, *w.files, w.input, w.note};
        EXPECT_EQ(recvel_main(sys), EXIT_PORT);
        EXPECT_EQ(w.sink.bytes, c.message);
        EXPECT_EQ(w.input.taken(), 0U);  // the prompt never came
        if (!c.at_open) {
            // DLAB, DLL, DLM, then the LCR write that refused: nothing after it
            EXPECT_EQ(ports.uart_.writes(), 4);
        }
    }
}

}  // namespace
}  // namespace bklink::testing
