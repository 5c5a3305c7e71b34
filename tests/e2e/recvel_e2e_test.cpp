// recvel on a pty, with the simulated BK-0010 sending a program image once
// recvel has set the line and read its go-ahead.
#include <string>
#include <vector>

#include "pty_run.hpp"

namespace bklink::e2e {
namespace {

using RecvelOnPty = PtyTest;

const Bytes DATA = all_byte_values();
const Bytes IMAGE = image(01000, DATA);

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
// last fails at the first byte, which cannot be written.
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
        {"no/such.bk", 3, cp866("\nИмя файла =\n Ошибка открытия файла no/such.bk") + summ(0), "0"},
        {"/dev/full", 3, ready_screen("/dev/full") + cp866("\nОшибка записи в файл /dev/full\n"),
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PtyRun r = recvel({"--send", "send.img", "--input", c.name + "\n\n"});
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(r["rate_at_end"], "8862");
        EXPECT_EQ(r["bytes"], c.bytes);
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

}  // namespace
}  // namespace bklink::e2e
