// sendel on a pty, with the simulated BK-0010 taking the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pty_run.hpp"

namespace bklink::e2e {
namespace {

using SendelOnPty = PtyTest;

const std::string SYNC_SENT = "\nПередан байт 0125n";

// The screen of a transfer that got through: the announcement, then the
// count of bytes left, in octal, after each byte.
std::string transfer_screen(const std::string& name, const std::string& ext, long address,
                            long length, bool text) {
    std::string s = cp866("Передается файл " + name + " по адресу=" + oct(address) +
                          " длиной=" + dec(length) + "\n");
    s += cp866(text ? "Передается текстовый файл с расширением " + ext + "\n"
                    : "Передается не текстовый файл с расширением " + ext + "\n");
    for (long left = length - 1; left >= 0; --left) {
        s += oct(left) + "  \r";
    }
    return s;
}

// Each file class, and the rate each option sets on the line.
TEST_F(SendelOnPty, SendsEachFileClassAtTheRateItsOptionsSet) {
    const Bytes data = all_byte_values();
    const Bytes program = image(01000, data);
    Bytes short_program = image(01000, {1, 2, 3, 4, 5});
    short_program.resize(short_program.size() - 2);  // two bytes short of its length
    const Bytes text = {'1', '0', ' ', 'R', 'E', 'M', '\r', '\n', '2', '0', '\r', '\n'};
    const Bytes text_sent = {'1', '0', ' ', 'R', 'E', 'M', '\n', '2', '0', '\n'};
    const Bytes big_raw(65535, 0xA5);

    // What the screen shows of each, besides the count: the sync exchange
    // (program images only), and the announcement's extension, class,
    // address and length.
    enum Shown { image_after_sync, text_file, other_file };
    struct Screen {
        Shown shown;
        const char* ext;
        long address;
        long length;
    };
    struct Case {
        std::string name;
        Bytes file;
        std::vector<std::string> options;
        std::vector<std::string> sim;
        std::string rate;
        Bytes stream;  // what the BK-0010 took after the sync byte
        Screen screen;
    };
    const Bytes short_sent = image(01000, {1, 2, 3, 0xFF, 0xFF});  // the file's end goes as 0377
    const std::vector<Case> cases = {
        {"G.PBK", program, {}, {"--sync"}, "9600", program, {image_after_sync, ".PBK", 01000, 264}},
        {"G.pbk",
         program,
         {"/COM2", "/19200"},
         {"--sync", "--unpaced"},
         "19200",
         program,
         {image_after_sync, ".pbk", 01000, 264}},
        {"S.Pbk",
         short_program,
         {"/4800"},
         {"--sync"},
         "4800",
         short_sent,
         {image_after_sync, ".Pbk", 01000, 5}},
        {"T.TBK",
         text,
         {"/110"},
         {"--unpaced"},
         "110",
         image(0, text_sent),
         {text_file, ".TBK", 0, 10}},
        {"R.BIN",
         data,
         {"/COM1", "/28800"},
         {},
         "28800",
         image(0, data),
         {other_file, ".BIN", 0, 264}},
        {"BIG.BIN",
         big_raw,
         {"/32767"},
         {"--unpaced"},
         "38400",
         image(0, big_raw),
         {other_file, ".BIN", 0, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.name, c.file);
        std::vector<std::string> sim = {"--receive", "line.bin"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        std::vector<std::string> args = {c.name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const PtyRun r = sendel(sim, args);

        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r["rate"], c.rate);
        EXPECT_EQ(read_file("line.bin"), c.stream);
        EXPECT_EQ(r["extra_bytes"], "0");
        const Screen& e = c.screen;
        std::string screen =
            e.shown == image_after_sync ? cp866(SYNC_SENT + "\nПринят байт 125\n") : "";
        screen += transfer_screen(c.name, e.ext, e.address, e.length, e.shown == text_file);
        EXPECT_EQ(r.console, screen);
    }
}

// A file given with its folders, as tab completion and a dropped file give
// it: the limits are its own name's, and the screen shows the path as
// typed.  Once ./G.PBK had the extension "/G.PBK", and a folder made the
// name too long.  ./--help is the file of that name, as the manual says.
TEST_F(SendelOnPty, SendsAFileGivenWithItsFolder) {
    const Bytes program = image(01000, {1, 2, 3});
    std::filesystem::create_directories(dir_ / "bk" / "games.old");
    write_file("bk/games.old/GAME.PBK", program);
    write_file("G.PBK", program);
    write_file("--help", program);
    struct Case {
        std::string path;
        std::string ext;
    };
    const std::vector<Case> cases = {
        {"bk/games.old/GAME.PBK", ".PBK"},
        {"./G.PBK", ".PBK"},
        {(dir_ / "G.PBK").string(), ".PBK"},
        {"./--help", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool image_sent = c.ext == ".PBK";
        std::vector<std::string> sim = {"--receive", "line.bin", "--unpaced"};
        if (image_sent) {
            sim.emplace_back("--sync");
        }
        const PtyRun r = sendel(sim, {c.path, "/19200"});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(read_file("line.bin"), image_sent ? program : image(0, program));
        const std::string sync = image_sent ? cp866(SYNC_SENT + "\nПринят байт 125\n") : "";
        const std::string screen =
            transfer_screen(c.path, c.ext, image_sent ? 01000 : 0, image_sent ? 3 : 7, false);
        EXPECT_EQ(r.console.substr(0, sync.size()), sync);
        EXPECT_NE(r.console.find(screen), std::string::npos) << r.console;
    }
    // A name over 12 characters is still refused, whatever its folders.
    const PtyRun r = sendel({"--receive", "line.bin"}, {"bk/ABCDEFGHI.PBK"});
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.console, cp866("\nСлишком длинное имя файла: не более 12 символов\n"));
    EXPECT_EQ(r["line_set"], "no");
}

// A file that cannot be opened: why, in Russian, after the message that
// has always named it, status 3, and the port untouched.  A folder is
// refused at the open (once it was a read error, with the line set).
TEST_F(SendelOnPty, SaysWhyAFileCannotBeOpened) {
    std::filesystem::create_directory(dir_ / "games");
    write_file("F.BIN", {1});
    std::filesystem::create_symlink("LOOP.BIN", dir_ / "LOOP.BIN");
    const std::string long_folder(300, 'd');  // longer than a name may be
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"NONE.BIN", "нет такого файла"},
        {"games/NONE.BIN", "нет такого файла"},
        {"nosuch/G.BIN", "нет такой папки"},
        {"games", "это папка"},
        {"F.BIN/G.BIN", "часть пути - не папка"},
        {"LOOP.BIN", "слишком много ссылок"},
        {long_folder + "/G.BIN", "слишком длинный путь"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const PtyRun r = sendel({"--receive", "line.bin"}, {c.path});
        EXPECT_EQ(r.status, 3) << r.errors;
        EXPECT_EQ(r.console, cp866("\nНе могу открыть файл " + c.path + ": " + c.reason + "\n"));
        EXPECT_EQ(r["line_set"], "no");
    }
}

// A program image under another name, as BK-0010 archives and emulators
// keep them (GAME.BIN): it goes as a raw file, its header among the data,
// with status 0, and the screen says first what it is and how to send it
// as the image.
TEST_F(SendelOnPty, SaysARawFileHoldsAProgramImage) {
    const Bytes game = image(01000, {1, 2, 3, 4, 5});
    write_file("GAME.BIN", game);
    const PtyRun r = sendel({"--receive", "line.bin", "--unpaced"}, {"GAME.BIN", "/19200"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file("line.bin"), image(0, game));
    EXPECT_EQ(r.console,
              cp866("\nФайл GAME.BIN похож на образ программы (адрес 1000, длина 5) и передается "
                    "как есть, вместе с заголовком; как образ его передаст копия или ссылка с "
                    "расширением .PBK\n") +
                  transfer_screen("GAME.BIN", ".BIN", 0, 9, false));
}

// A process that writes to the FIFO `path`: `first` once a reader has
// opened it, then `endless` again and again while the reader stays, or
// nothing more, holding the FIFO open.  Killed when the test is done.
class FifoWriter {
  public:
    FifoWriter(const std::filesystem::path& path, const Bytes& first,
               std::optional<std::uint8_t> endless)
        : chunk_(4096, endless.value_or(0)) {
        pid_ = ::fork();
        if (pid_ != 0) {
            return;
        }
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0 || ::write(fd, first.data(), first.size()) < 0) {
            ::_exit(1);
        }
        while (endless && ::write(fd, chunk_.data(), chunk_.size()) > 0) {
        }
        ::pause();
        ::_exit(0);
    }
    ~FifoWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

  private:
    Bytes chunk_;
    pid_t pid_ = -1;
};

// Refusals: nothing is sent.  Only the file refusals come after the line
// setup.
TEST_F(SendelOnPty, RefusesWithoutSending) {
    write_file("G.BIN", {1});
    write_file("H.PBK", {0, 2, 1});
    write_file("L.BIN", Bytes(65536, 0));
    // 4 GiB + 10 bytes, sparse: counted in 32 bits, they once went out as
    // a file of 10.
    for (const char* huge : {"HUGE.BIN", "HUGE.TBK"}) {
        write_file(huge, {});
        std::filesystem::resize_file(dir_ / huge, (std::uintmax_t{1} << 32) + 10);
    }
    const std::string usage =
        "\nПрограмма записи в БК0010 через последовательный порт"
        "\nКомандная строка:\n SENDEL Noname00.ext /COM1 /9600 "
        "\nПараметры с ключем / не обязательны,"
        "\nпо умолчанию /COM1 /9600\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string console;
        std::string line_set;
    };
    const std::vector<Case> cases = {
        {{}, 1, usage, "no"},
        {{"G.BIN", "/0"}, 1, "\nНевернoe задание скорости ", "no"},
        {{"G.BIN", "COM2"}, 1, "\nНеверный параметр ", "no"},
        {{"G.BIN", "/COM1", "/COM2", "/9600"}, 1, "\nЛишний параметр ", "no"},
        {{"ABCDEFGH.IJKL"}, 1, "\nСлишком длинное имя файла: не более 12 символов\n", "no"},
        {{"A.BCDE"}, 1, "\nСлишком длинное расширение: не более 4 символов с точкой\n", "no"},
        {{"NONE.BIN"}, 3, "\nНе могу открыть файл NONE.BIN: нет такого файла\n", "no"},
        {{"H.PBK"}, 3, "\nФайл H.PBK короче заголовка (4 байта)\n", "yes"},
        {{"L.BIN"}, 3, "\nФайл L.BIN слишком длинный: больше 65535 байт для передачи\n", "yes"},
        {{"HUGE.BIN"},
         3,
         "\nФайл HUGE.BIN слишком длинный: больше 65535 байт для передачи\n",
         "yes"},
        {{"HUGE.TBK"},
         3,
         "\nФайл HUGE.TBK слишком длинный: больше 65535 байт для передачи\n",
         "yes"},
        // The divisor 0xFFFC, 1.76 bit/s: no device takes it.  @LINE@ is the pty.
        {{"G.BIN", "/38400"}, 2, "\nПорт COM1 (@LINE@) не дает скорость 2 бит/с\n", "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
        const PtyRun r = sendel({"--receive", "line.bin", "--unpaced"}, c.args);
        EXPECT_EQ(r.status, c.status) << r.errors;
        std::string console = c.console;
        if (const auto at = console.find("@LINE@"); at != std::string::npos) {
            console.replace(at, 6, r["line"]);
        }
        EXPECT_EQ(r.console, cp866(console));
        EXPECT_EQ(r["line_set"], c.line_set);
        EXPECT_EQ(r["bytes"], "0");
    }
}

// The sync exchange fails: the BK-0010 stays silent or answers wrongly.
TEST_F(SendelOnPty, StopsWhenTheSyncAnswerIsMissingOrWrong) {
    write_file("G.PBK", image(01000, {1, 2, 3}));
    struct Case {
        std::vector<std::string> sim;
        std::string console;
    };
    const std::vector<Case> cases = {
        {{"--no-answer"}, SYNC_SENT + "\nПрием из БК не работает по времени\n"},
        {{"--answer", "0124"}, SYNC_SENT + "\nПринят байт 124\n"},
        {{"--answer", "0"}, SYNC_SENT + "\nПринят байт 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim.back());
        std::vector<std::string> sim = {"--receive", "line.bin"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        const PtyRun r = sendel(sim, {"G.PBK"});
        EXPECT_EQ(r.status, 4) << r.errors;
        EXPECT_EQ(r.console, cp866(c.console + "\nОшибка при приеме-передаче\n"));
        EXPECT_EQ(r["sync"], "125");
        EXPECT_EQ(r["stream_bytes"], "0");
    }
}

// A signal or a vanished line while sendel waits for the sync answer.  The
// answer wait lasts 10 ticks (about 0.55 s).  The signal comes once sendel
// sleeps in that wait, the first poll() of its run: sent the moment the sync
// byte arrives, it could still find sendel in the byte's own transfer, before
// the line saying it went.  The line goes away as soon as the tool has the
// sync byte.
TEST_F(SendelOnPty, EndsAtOnceOnASignalOrALostLine) {
    write_file("G.PBK", image(01000, {1, 2, 3}));
    struct Case {
        std::string name;
        int signal_number;  // sent by the test once sendel waits; 0: none
        std::vector<std::string> sim;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"INT", SIGINT, {}, 130, "\nПрервано\n"},
        {"TERM", SIGTERM, {}, 143, "\nПрервано\n"},
        {"HUP", SIGHUP, {}, 129, "\nПрервано\n"},
        {"hang-up", 0, {"--hangup-after", "1"}, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool sent = false;
        RunSetup setup;
        if (c.signal_number != 0) {
            setup.watch = [&](Watched& sendel) {
                if (!sent && sendel.polling()) {
                    sendel.signal(c.signal_number);
                    sent = true;
                }
            };
        }
        std::vector<std::string> sim = {"--receive", "line.bin", "--no-answer"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        const PtyRun r = sendel(sim, {"G.PBK"}, setup);
        EXPECT_EQ(r.status, c.status) << r.errors;
        const std::string ending = c.message.empty() ? line_lost(r) : cp866(c.message);
        EXPECT_EQ(r.console, cp866(SYNC_SENT) + ending);
        EXPECT_EQ(r["bytes"], "1");
    }
}

// The far end goes away in the middle of a file (the emulator quits, a pty
// bridge drops) or stays to the end.  sendel's transmitter keeps the line's
// time, so the count on the screen is what went over the line: a far end
// that went is seen at the next byte, status 4 within a second of it, and
// status 0 comes only once the BK-0010 has taken all of the file but its
// last tenth of a second.
TEST_F(SendelOnPty, EndsWhenTheBkHasTheFileOrOnceItHasGone) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* option;
        long rate;
        std::optional<std::size_t> gone_after;  // bytes the BK-0010 takes; none: all
    };
    const Case cases[] = {
        {"gone after 100 bytes", 3000, "/19200", 19200, 100},
        {"gone 1000 bytes before the end", 30000, "/32767", 38400, 30004 - 1000},
        {"staying", 3000, "/19200", 19200, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i * 13 + 7);
        }
        write_file("R.BIN", data);
        std::vector<std::string> sim = {"--receive", "line.bin"};
        if (c.gone_after) {
            sim.insert(sim.end(), {"--hangup-after", std::to_string(*c.gone_after)});
        }
        const PtyRun r = sendel(sim, {"R.BIN", c.option});
        const Bytes stream = image(0, data);
        const long tenth_of_a_second = c.rate / 10 / 10;  // in bytes
        if (!c.gone_after) {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(read_file("line.bin"), stream);
            EXPECT_GE(std::stol(r["bytes_at_exit"]),
                      static_cast<long>(stream.size()) - tenth_of_a_second);
            continue;
        }
        EXPECT_EQ(r.status, 4) << r.errors;
        EXPECT_EQ(r["bytes"], std::to_string(*c.gone_after));
        EXPECT_LE(std::stod(r["command_seconds"]) - std::stod(r["hangup_seconds"]), 1.0);
        const std::string lost = line_lost(r);
        ASSERT_GE(r.console.size(), lost.size());
        EXPECT_EQ(r.console.substr(r.console.size() - lost.size()), lost);
        // The count when the line went: what the BK-0010 took, and the
        // lead of a few milliseconds.
        const std::string before = r.console.substr(0, r.console.size() - lost.size());
        const std::size_t count_at = before.rfind('\r', before.size() - 2);
        ASSERT_NE(count_at, std::string::npos);
        const long left = std::stol(before.substr(count_at + 1), nullptr, 8);
        const long sent = static_cast<long>(c.size) - left + 4;  // the header too
        EXPECT_GE(sent, static_cast<long>(*c.gone_after));
        EXPECT_LE(sent, static_cast<long>(*c.gone_after) + tenth_of_a_second);
    }
}

// The file shrinks once 100 bytes have gone (sendel is stopped there, cut
// short and let go on): the BK-0010 still gets the 16384 bytes it was
// promised, 0377 for each one missing, and the run ends with status 3.  At
// 38400 bit/s, the fastest sendel sets, the line takes 4.3 s.
TEST_F(SendelOnPty, ReportsAFileThatShrinksWhileSent) {
    Bytes data(16384);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 % 251);
    }
    write_file("R.BIN", data);
    constexpr std::size_t KEPT = 8192;  // more than sendel has read ahead (4 KB)
    bool cut = false;
    RunSetup setup;
    setup.watch = [&](Watched& sendel) {
        if (!cut && sendel.state() == 'T') {
            std::error_code ec;
            std::filesystem::resize_file(dir_ / "R.BIN", KEPT, ec);
            cut = !ec;
            sendel.signal(SIGCONT);
        }
    };
    const PtyRun r = sendel(
        {"--receive", "line.bin", "--unpaced", "--signal-after", "100:" + std::to_string(SIGSTOP)},
        {"R.BIN", "/32767"}, setup);
    ASSERT_TRUE(cut);
    EXPECT_EQ(r.status, 3) << r.errors;
    Bytes sent = image(0, data);
    std::fill(sent.begin() + 4 + KEPT, sent.end(), 0xFF);
    EXPECT_EQ(read_file("line.bin"), sent);
    const std::string end = "0  \r" + cp866(
                                          "\nФайл R.BIN изменился во время передачи: 20000 байт "
                                          "не хватило, вместо них передано 0377\n");
    ASSERT_GE(r.console.size(), end.size());
    EXPECT_EQ(r.console.substr(r.console.size() - end.size()), end);
}

// Started with its standard streams closed, sendel puts /dev/null in their
// place: the file and the port open on other numbers (once the file took
// 0 and the port 1), and its screen text never goes over the line.
TEST_F(SendelOnPty, ClosedStandardStreamsKeepTheirPlaces) {
    const Bytes data = all_byte_values();
    write_file("R.BIN", data);
    RunSetup setup;
    setup.redirect = "<&- >&- 2>&-";
    const PtyRun r = sendel({"--receive", "line.bin"}, {"R.BIN"}, setup);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file("line.bin"), image(0, data));
    EXPECT_EQ(r["extra_bytes"], "0");
}

// A name is counted in the characters of the user's locale.
TEST_F(SendelOnPty, NameLimitsCountTheLocalesCharacters) {
    const std::string name = "ПРИВЕТ.BIN";  // 10 characters, 16 bytes
    write_file(name, {1, 2, 3});
    for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
        SCOPED_TRACE(locale);
        RunSetup setup;
        setup.env = {locale, "LANG", "LC_CTYPE"};
        const PtyRun r = sendel({"--receive", "line.bin", "--unpaced"}, {name}, setup);
        if (std::string(locale) == "LC_ALL=C.UTF-8") {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(read_file("line.bin"), image(0, {1, 2, 3}));
            // The name is printed as its bytes.
            EXPECT_EQ(r.console, cp866("Передается файл ") + name +
                                     cp866(" по адресу=0 длиной=3\nПередается не текстовый файл "
                                           "с расширением .BIN\n2  \r1  \r0  \r"));
        } else {
            EXPECT_EQ(r.status, 1) << r.errors;
            EXPECT_EQ(r.console, cp866("\nСлишком длинное имя файла: не более 12 символов\n"));
        }
    }
}

// Ctrl-C, SIGTERM and a hang-up end every wait: a count pass that has no
// end (a FIFO of nothing but CR bytes, for a text file), a FIFO that nobody
// writes (once an open that waited, then status 3), one that stops after
// 10 bytes (once a read error, status 3), and a standard output that
// nobody reads (once waited on for ever).
TEST_F(SendelOnPty, SignalsEndEveryWait) {
    write_file("O.BIN", Bytes(2000, 0x41));
    const std::string interrupted = cp866("\nПрервано\n");
    struct Case {
        std::string name;
        std::optional<Bytes> fifo_first;  // the FIFO's writer; none: a file, or no writer
        std::optional<std::uint8_t> fifo_endless;
        bool fifo = false;
        bool stdout_full = false;
        std::vector<std::string> sim;  // a signal the tool sends
        int signal_number = 0;         // a signal the test sends once sendel waits
        int status;
        std::string console;
    };
    const std::vector<Case> cases = {
        {"CR.TBK",
         Bytes{},
         std::uint8_t{0x0D},
         true,
         false,
         {"--signal-after", "0:INT"},
         0,
         130,
         interrupted},
        {"W.BIN", std::nullopt, std::nullopt, true, false, {}, SIGTERM, 143, interrupted},
        {"H.BIN", Bytes(10, 0x42), std::nullopt, true, false, {}, SIGHUP, 129, interrupted},
        {"O.BIN", std::nullopt, std::nullopt, false, true, {"--unpaced"}, SIGINT, 130, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FifoWriter> writer;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo((dir_ / c.name).c_str(), 0600), 0);
            if (c.fifo_first) {
                writer.emplace(dir_ / c.name, *c.fifo_first, c.fifo_endless);
            }
        }
        bool sent = false;
        RunSetup setup;
        setup.stdout_full = c.stdout_full;
        if (c.signal_number != 0) {
            setup.watch = [&](Watched& sendel) {
                if (!sent && sendel.blocked()) {
                    sendel.signal(c.signal_number);
                    sent = true;
                }
            };
        }
        std::vector<std::string> sim = {"--receive", "line.bin"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        const PtyRun r = sendel(sim, {c.name}, setup);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(r.report.count("killed_by"), 0U) << "it ended by itself";
        std::filesystem::remove(dir_ / c.name);
    }
}

// A port name that is no serial port is refused before anything is sent:
// a regular file, and /dev/ptmx, whose every open makes a new pty that
// nobody reads.  bk0010sim's own line stays unused.
TEST_F(SendelOnPty, RefusesAPortThatIsNoSerialPort) {
    write_file("G.BIN", {1, 2, 3});
    write_file("plain.txt", {'x'});
    for (const std::string device : {"/dev/ptmx", "plain.txt"}) {
        SCOPED_TRACE(device);
        const PtyRun r = run({"--receive", "line.bin"}, "/usr/bin/env",
                             {"BKLINK_COM1=" + device, "BKLINK_COM2=" + device, SENDEL, "G.BIN"});
        EXPECT_EQ(r.status, 2) << r.errors;
        EXPECT_EQ(r.console, cp866("\nПорт COM1 (" + device + ") - не последовательный порт\n"));
        EXPECT_EQ(r["line_set"], "no");
        EXPECT_EQ(r["bytes"], "0");
    }
}

// The longest raw file to a BK-0010 that takes bytes at the line rate, at
// the default rate and at the fastest sendel can set: the transmitter keeps
// the line's time, so the two stay in step for 68 s and for 17 s, and
// nothing is dropped.
struct RateOption {
    const char* option;
    const char* rate;  // the rate it sets
};
std::ostream& operator<<(std::ostream& out, const RateOption& r) {
    return out << r.option;
}
class SendelAtTheLineRate : public PtyTest, public ::testing::WithParamInterface<RateOption> {};

std::string rate_name(const ::testing::TestParamInfo<RateOption>& rate) {
    return rate.param.rate;
}

Bytes longest_raw_file() {
    Bytes data(65535);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
    }
    return data;
}

TEST_P(SendelAtTheLineRate, SendsTheLongestFileWhole) {
    const auto [option, rate] = GetParam();
    const Bytes data = longest_raw_file();
    write_file("BIG.BIN", data);
    program_timeout_s_ = 150;  // 68 s at 9600 bit/s
    const PtyRun r = sendel({"--receive", "line.bin"}, {"BIG.BIN", option});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r["rate"], rate);
    EXPECT_EQ(r["paced"], "yes");
    EXPECT_EQ(r["complete"], "yes");
    EXPECT_EQ(r["extra_bytes"], "0");
    EXPECT_TRUE(read_file("line.bin") == image(0, data));
    EXPECT_TRUE(r.console == transfer_screen("BIG.BIN", ".BIN", 0, 65535, false));
}

INSTANTIATE_TEST_SUITE_P(Rates, SendelAtTheLineRate,
                         ::testing::Values(RateOption{"/9600", "9600"},
                                           RateOption{"/32767", "38400"}),
                         rate_name);

// A signal ends the wait for the line at once.  The BK-0010 takes 38400
// bit/s, as sendel sends; sendel waits for THR, which the line's time holds,
// when the signal comes after 2000 bytes.  (A pty that takes no more output
// holds the write instead: the tty backend's tests show that wait end too.)
TEST_F(SendelOnPty, ASignalEndsTheWaitForTheLine) {
    const Bytes data(30000, 0x3C);
    write_file("BIG.BIN", data);
    const std::vector<std::pair<std::string, int>> cases = {
        {"INT", 130}, {"TERM", 143}, {"HUP", 129}};
    for (const auto& [signal, status] : cases) {
        SCOPED_TRACE(signal);
        const PtyRun r = sendel({"--receive", "line.bin", "--signal-after", "2000:" + signal},
                                {"BIG.BIN", "/32767"});
        EXPECT_EQ(r.status, status) << r.errors;
        const std::string interrupted = cp866("\nПрервано\n");
        ASSERT_GE(r.console.size(), interrupted.size());
        EXPECT_EQ(r.console.substr(r.console.size() - interrupted.size()), interrupted);
        // What got through is the stream's beginning, and not all of it.
        const Bytes got = read_file("line.bin");
        const Bytes stream = image(0, data);
        EXPECT_LT(got.size(), stream.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    }
}

}  // namespace
}  // namespace bklink::e2e
