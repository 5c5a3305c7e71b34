// recvel on a pty, with the simulated BK-0010 sending a program image once
// recvel has set the line and read its go-ahead.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "pty_run.hpp"

namespace bklink::e2e {
namespace {

using RecvelOnPty = PtyTest;

const Bytes DATA = all_byte_values();
const Bytes IMAGE = image(01000, DATA);

// Whether this process can make a file in `folder`, whatever its modes say
// (root can).
bool writable(const std::filesystem::path& folder) {
    const std::string probe = (folder / ".probe").string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::string ready_screen(const std::string& name) {
    return cp866("\nИмя файла =\n Готов к приему файла ") + name;
}

// The count of bytes still to come, shown as each byte arrives, from `from`
// down to `to`.
std::string countdown(long from, long to) {
    std::string s;
    for (long left = from; left >= to; --left) {
        s += oct(left) + "   \r";
    }
    return s;
}

std::string receiving_screen(long length, long from, long to) {
    return cp866("\nИз адреса 1000 Длиной " + oct(length) + "\n") + countdown(from, to);
}

std::string summ(long n) {
    return "\nsumm=" + oct(n) + "\n";
}

// The name typed, the default name at the end of input, the end of input
// as the go-ahead.
TEST_F(RecvelOnPty, StoresTheImageUnderTheNameGiven) {
    write_file("send.img", IMAGE);
    struct Case {
        std::string input;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"GAME.PBK\n\n", "GAME.PBK"},
        {"N.BK\n", "N.BK"},
        {"", "noname  .bk "},
    };
    const long n = static_cast<long>(DATA.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PtyRun r = recvel({"--send", "send.img", "--input", c.input});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r["rate"], "8862");
        EXPECT_EQ(r["complete"], "yes");
        EXPECT_EQ(read_file(c.name), IMAGE);
        EXPECT_EQ(r.console, ready_screen(c.name) + receiving_screen(n, n, 1) + summ(n));
    }
}

TEST_F(RecvelOnPty, HeaderAloneForAnEmptyImage) {
    write_file("send.img", image(01000, {}));
    const PtyRun r = recvel({"--send", "send.img", "--input", "E.PBK\n\n"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file("E.PBK"), image(01000, {}));
    EXPECT_EQ(r.console, ready_screen("E.PBK") + receiving_screen(0, 0, 1) + summ(0));
}

// Names that cannot be stored: nothing is sent for the first two; the
// last fails at the first byte, which cannot be written (the BK-0010 goes
// on sending while recvel ends, so its count is not looked at).
TEST_F(RecvelOnPty, ReportsNamesItCannotStore) {
    write_file("send.img", IMAGE);
    struct Case {
        std::string name;
        int status;
        std::string console;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"ABCDEFGH.IJKL", 1,
         cp866("\nИмя файла =\nСлишком длинное имя файла: не более 12 символов\n") + summ(0), "0"},
        {"no/such.bk", 3,
         cp866("\nИмя файла =\n Ошибка открытия файла no/such.bk: нет такой папки") + summ(0), "0"},
        // Left pressed after the name: the screen hid the escape sequence.
        {"GAME.PBK\x1B[D", 1,
         cp866("\nИмя файла =\nВ имени файла управляющие символы: GAME.PBK^[[D\n") + summ(0), "0"},
        {"/dev/full", 3,
         ready_screen("/dev/full") +
             cp866("\nОшибка записи в файл /dev/full: нет места на диске\n"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PtyRun r = recvel({"--send", "send.img", "--input", c.name + "\n\n"});
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(r["rate_at_end"], "8862");
        if (!c.bytes.empty()) {
            EXPECT_EQ(r["bytes"], c.bytes);
        }
    }
}

// Why a file cannot be made, in Russian, after the message that has always
// named it; status 3, and nothing asked of the BK-0010.  A folder that may
// not be written is one of a read-only file system where the tests can
// mount one (as root), else one without write permission.
TEST_F(RecvelOnPty, SaysWhyAFileCannotBeMade) {
    write_file("send.img", IMAGE);
    std::filesystem::create_directory(dir_ / "games");
    write_file("F.BIN", {1});
    std::filesystem::create_symlink("LOOP.PBK", dir_ / "LOOP.PBK");
    struct Case {
        std::string name;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"no/G.PBK", "нет такой папки"},
        {"games", "это папка"},
        {"F.BIN/G.PBK", "часть пути - не папка"},
        {"LOOP.PBK", "слишком много ссылок"},
        {"", "пустое имя"},
    };
    if (small_disk("ro", 16384, true)) {
        cases.push_back({"ro/G.PBK", "диск только для чтения"});
    } else {
        std::filesystem::create_directory(dir_ / "ro");
        std::filesystem::permissions(
            dir_ / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        // Root where no file system can be mounted (a container) writes
        // there all the same: then no folder here can refuse a file.
        if (!writable(dir_ / "ro")) {
            cases.push_back({"ro/G.PBK", "нет прав доступа"});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const PtyRun r = recvel({"--send", "send.img", "--input", c.name + "\n\n"});
        EXPECT_EQ(r.status, 3) << r.errors;
        EXPECT_EQ(
            r.console,
            cp866("\nИмя файла =\n Ошибка открытия файла " + c.name + ": " + c.reason) + summ(0));
        EXPECT_EQ(r["bytes"], "0");
    }
}

// Output to a pipe (recvel | tee log) is written in blocks, yet each
// question is there before recvel waits for its answer: once nothing showed
// until the user had typed.  recvel waits for a name that does not come, or
// for the go-ahead; the test ends each wait with Ctrl-C.
TEST_F(RecvelOnPty, PromptIsThereBeforeEachReadThroughAPipe) {
    write_file("send.img", IMAGE);
    struct Case {
        std::string typed;  // then no end of input
        std::string shown;  // while recvel waits
    };
    const std::vector<Case> cases = {
        {"", cp866("\nИмя файла =")},
        {"P.PBK\n", ready_screen("P.PBK")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::optional<std::string> shown;
        RunSetup setup;
        setup.stdout_pipe = true;
        setup.held_input = c.typed;
        setup.watch = [&](Watched& recvel) {
            if (!shown && recvel.reading(0)) {
                shown = recvel.console();
                recvel.signal(SIGINT);
            }
        };
        const PtyRun r = recvel({"--send", "send.img"}, setup);
        EXPECT_EQ(r.status, 130) << r.errors;
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, c.shown);
        EXPECT_EQ(r.console, c.shown + cp866("\nПрервано\n"));
    }
}

// A byte that is late: recvel says so after its 10 ticks (about 0.55 s)
// and waits again, as often as it takes; then the transfer completes.
TEST_F(RecvelOnPty, WaitsAgainAfterATimeOut) {
    const Bytes data = {1, 2, 3, 4, 5};
    write_file("send.img", image(01000, data));
    const PtyRun r = recvel({"--send", "send.img", "--input", "L.PBK\n\n", "--pause", "6:1500"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(read_file("L.PBK"), image(01000, data));

    const std::string before = ready_screen("L.PBK") + receiving_screen(5, 5, 4);
    const std::string after = countdown(3, 1) + summ(5);
    const std::string timeout = cp866("\nвремя приема прошло\n");
    ASSERT_EQ(r.console.rfind(before, 0), 0U) << r.console;
    ASSERT_GE(r.console.size(), before.size() + after.size());
    ASSERT_EQ(r.console.substr(r.console.size() - after.size()), after) << r.console;
    std::string waits =
        r.console.substr(before.size(), r.console.size() - before.size() - after.size());
    EXPECT_FALSE(waits.empty());
    while (waits.rfind(timeout, 0) == 0) {
        waits.erase(0, timeout.size());
    }
    EXPECT_EQ(waits, "") << "only time-out messages between the bytes";
}

// Interrupted or cut off after the header and six data bytes: the file
// keeps exactly what came, and the screen says why it ended.
TEST_F(RecvelOnPty, KeepsWhatCameWhenInterruptedOrTheLineIsLost) {
    write_file("send.img", IMAGE);
    const long n = static_cast<long>(DATA.size());
    const Bytes first_ten(IMAGE.begin(), IMAGE.begin() + 10);
    struct Case {
        std::vector<std::string> action;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--signal-after", "10:INT"}, 130},
        {{"--signal-after", "10:TERM"}, 143},
        {{"--signal-after", "10:HUP"}, 129},
        {{"--hangup-after", "10"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.back());
        std::vector<std::string> sim = {"--send", "send.img", "--input", "CUT.PBK\n\n"};
        sim.insert(sim.end(), c.action.begin(), c.action.end());
        const PtyRun r = recvel(sim);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_EQ(read_file("CUT.PBK"), first_ten);
        const std::string received = ready_screen("CUT.PBK") + receiving_screen(n, n, n - 5);
        const std::string ending = c.status == 4 ? line_lost(r) : cp866("\nПрервано\n");
        EXPECT_EQ(r.console, received + ending);
    }
}

// Started with a standard stream closed, recvel puts /dev/null in its place
// before it opens the port: once its screen text went to the BK-0010
// (>&-), and the BK-0010's bytes were read as the file name (<&-).
TEST_F(RecvelOnPty, ClosedStandardStreamsKeepTheirPlaces) {
    write_file("send.img", IMAGE);
    const long n = static_cast<long>(DATA.size());
    struct Case {
        std::string redirect;
        std::string input;
        std::string name;
        std::string console;
    };
    const std::vector<Case> cases = {
        {"<&-", "", "noname  .bk ",
         ready_screen("noname  .bk ") + receiving_screen(n, n, 1) + summ(n)},
        {">&-", "C.PBK\n\n", "C.PBK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirect);
        std::vector<std::string> standard(3);
        RunSetup setup;
        setup.redirect = c.redirect;
        setup.watch = [&](Watched& recvel) {
            for (std::size_t fd = 0; fd < standard.size(); ++fd) {
                if (standard[fd].empty()) {
                    standard[fd] = recvel.descriptor(static_cast<int>(fd));
                }
            }
        };
        const PtyRun r = recvel({"--send", "send.img", "--input", c.input}, setup);
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(read_file(c.name), IMAGE);
        EXPECT_EQ(r.console, c.console);
        for (const std::string& d : standard) {
            EXPECT_NE(d, r["line"]) << "the port on a standard stream's number";
        }
        EXPECT_EQ(standard[c.redirect == "<&-" ? 0 : 1], "/dev/null");
    }
}

// Twelve characters as the user's locale spells them fit.
TEST_F(RecvelOnPty, NameLimitCountsTheLocalesCharacters) {
    write_file("send.img", IMAGE);
    const std::string name = "ПРОГРАММА.ЗВ";  // 12 characters, 22 bytes
    const long n = static_cast<long>(DATA.size());
    for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
        SCOPED_TRACE(locale);
        RunSetup setup;
        setup.env = {locale, "LANG", "LC_CTYPE"};
        const PtyRun r = recvel({"--send", "send.img", "--input", name + "\n\n"}, setup);
        if (std::string(locale) == "LC_ALL=C.UTF-8") {
            EXPECT_EQ(r.status, 0) << r.errors;
            EXPECT_EQ(read_file(name), IMAGE);
            EXPECT_EQ(r.console, ready_screen(name) + receiving_screen(n, n, 1) + summ(n));
        } else {
            EXPECT_EQ(r.status, 1) << r.errors;
            EXPECT_EQ(r.console,
                      cp866("\nИмя файла =\nСлишком длинное имя файла: не более 12 символов\n") +
                          summ(0));
        }
    }
}

// An existing file keeps its contents until the BK-0010's first byte has
// come: Ctrl-C at the ready prompt or before the transfer leaves it whole
// (once it was emptied at the prompt).  A transfer then replaces it with
// exactly what came, however long it was.
TEST_F(RecvelOnPty, ExistingFileStaysWholeUntilTheFirstByte) {
    write_file("send.img", IMAGE);
    const Bytes old(1000, 0x5A);
    const long n = static_cast<long>(DATA.size());
    struct Case {
        std::string name;
        std::vector<std::string> sim;
        std::optional<std::string> held_input;  // the go-ahead does not come
        int status;
        std::string console_end;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"at the prompt", {}, "OLD.PBK\n", 130, cp866("\nПрервано\n"), old},
        {"before the transfer",
         {"--input", "OLD.PBK\n\n", "--signal-after", "0:TERM"},
         std::nullopt,
         143,
         cp866("\nПрервано\n"),
         old},
        {"transfer",
         {"--input", "OLD.PBK\n\n"},
         std::nullopt,
         0,
         receiving_screen(n, n, 1) + summ(n),
         IMAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("OLD.PBK", old);
        bool sent = false;
        RunSetup setup;
        setup.held_input = c.held_input;
        if (c.held_input) {
            setup.watch = [&](Watched& recvel) {
                if (!sent && recvel.has_open(dir_ / "OLD.PBK") && recvel.blocked()) {
                    recvel.signal(SIGINT);
                    sent = true;
                }
            };
        }
        std::vector<std::string> sim = {"--send", "send.img"};
        sim.insert(sim.end(), c.sim.begin(), c.sim.end());
        const PtyRun r = recvel(sim, setup);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_EQ(r.console, ready_screen("OLD.PBK") + c.console_end);
        EXPECT_EQ(read_file("OLD.PBK"), c.file);
    }
}

// Killed at any moment, recvel has left every byte that came more than
// 0.1 s before in the file (the tool kills it 0.1 s after recvel has read
// the last one); once, up to 4095 of them were lost.  An existing file
// has made way for them.
TEST_F(RecvelOnPty, KeepsEveryByteThatCameWhenKilled) {
    write_file("send.img", IMAGE);
    for (const std::size_t came : {std::size_t{1}, std::size_t{10}, std::size_t{200}}) {
        SCOPED_TRACE(came);
        write_file("K.PBK", Bytes(1000, 0x5A));
        const PtyRun r = recvel({"--send", "send.img", "--input", "K.PBK\n\n", "--signal-after",
                                 std::to_string(came) + ":KILL"});
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.errors;
        EXPECT_EQ(read_file("K.PBK"),
                  Bytes(IMAGE.begin(), IMAGE.begin() + static_cast<std::ptrdiff_t>(came)));
    }
}

// Status 0 only once the file is on the disk: a device has no disk behind
// it and is no failure; a disk that is full shows at the first byte that
// does not fit, and the file keeps those that did.
TEST_F(RecvelOnPty, DoneOnlyOnceTheFileIsOnTheDisk) {
    write_file("send.img", IMAGE);
    const long n = static_cast<long>(DATA.size());
    const PtyRun null = recvel({"--send", "send.img", "--input", "/dev/null\n\n"});
    EXPECT_EQ(null.status, 0) << null.errors;
    EXPECT_EQ(null.console, ready_screen("/dev/null") + receiving_screen(n, n, 1) + summ(n));

    if (!small_disk("disk", 16384)) {
        GTEST_SKIP() << "no tmpfs of our own here (needs root)";
    }
    Bytes data(30000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i % 253);
    }
    const Bytes big = image(01000, data);
    write_file("big.img", big);
    const PtyRun full = recvel({"--send", "big.img", "--unpaced", "--input", "disk/BIG.PBK\n\n"});
    EXPECT_EQ(full.status, 3) << full.errors;
    const std::string end = cp866("\nОшибка записи в файл disk/BIG.PBK: нет места на диске\n");
    ASSERT_GE(full.console.size(), end.size());
    EXPECT_EQ(full.console.substr(full.console.size() - end.size()), end);
    const Bytes kept = read_file("disk/BIG.PBK");
    EXPECT_GT(kept.size(), 0U);
    EXPECT_LT(kept.size(), big.size());
    EXPECT_EQ(kept, Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(kept.size())));
}

// Ctrl-C, SIGTERM and a hang-up end every wait: the open of a FIFO that
// nobody reads yet (once status 3, "Ошибка открытия файла") and a write to
// one whose reader has stopped reading (once a write error).
TEST_F(RecvelOnPty, SignalsEndEveryWait) {
    Bytes data(65535);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i % 249);
    }
    const Bytes big = image(01000, data);
    write_file("big.img", big);
    ASSERT_EQ(::mkfifo((dir_ / "noname  .bk ").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "F.PBK").c_str(), 0600), 0);
    // A reader that never reads: the FIFO takes 64 KB, then no more.
    const int reader = ::open((dir_ / "F.PBK").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        std::string input;
        int signal_number;
        std::string console_start;
    };
    const std::vector<Case> cases = {
        {"", SIGINT, cp866("\nИмя файла =")},
        {"F.PBK\n\n", SIGHUP, ready_screen("F.PBK") + cp866("\nИз адреса 1000 Длиной 177777\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        bool sent = false;
        RunSetup setup;
        setup.watch = [&](Watched& recvel) {
            if (!sent && recvel.blocked()) {
                recvel.signal(c.signal_number);
                sent = true;
            }
        };
        const PtyRun r = recvel({"--send", "big.img", "--unpaced", "--input", c.input}, setup);
        EXPECT_EQ(r.status, 128 + c.signal_number) << r.errors;
        EXPECT_EQ(r.report.count("killed_by"), 0U) << "it ended by itself";
        EXPECT_EQ(r.console.rfind(c.console_start, 0), 0U);
        const std::string end = cp866("\nПрервано\n");
        ASSERT_GE(r.console.size(), end.size());
        EXPECT_EQ(r.console.substr(r.console.size() - end.size()), end);
    }
    // What the FIFO took is what came, in order.
    Bytes taken(big.size());
    const ssize_t got = ::read(reader, taken.data(), taken.size());
    ::close(reader);
    ASSERT_GT(got, 0);
    taken.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(taken, Bytes(big.begin(), big.begin() + got));
}

}  // namespace
}  // namespace bklink::e2e
