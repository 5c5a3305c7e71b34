// SENDEL.COM and RECVEL.COM in DOSBox, with bk0010sim --nullmodem as the
// BK-0010 at the other end of COM1:
//
//   bk0010sim --nullmodem ... -- dosbox_run DRIVE -- "PROBE TICKS" "SENDEL ..."
//       "PROBE TICKS" "PROBE WAIT 2"
//
// Each case is one DOSBox session: the program's errorlevel, its standard
// output redirected to a file, what the BK-0010 saw (the report) and what
// it got, the files left on C:, and the BIOS ticks around the run.  Where
// the case has a hosted twin, the hosted program runs it under bk0010sim
// on a pty, and the DOS program's console bytes must be the hosted
// program's as it writes them to a file (code page 866), with CR LF line
// ends.  The sessions run side by side, each bk0010sim at a port of its
// own, before the first case is looked at.
//
// BKLINK_DOSBOX names dosbox (the tests skip without it); BKLINK_DOS_SENDEL,
// BKLINK_DOS_RECVEL, BKLINK_DOS_PROBE and BKLINK_DOS_PRESS the .COM files,
// BKLINK_HOSTED_SENDEL and BKLINK_HOSTED_RECVEL the hosted programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace bklink::dostest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Report = std::map<std::string, std::string>;

constexpr auto SESSION_LIMIT = std::chrono::seconds(90);
// DOSBox sessions at a time: each takes a good part of a core.
constexpr unsigned PARALLEL_SESSIONS = 6;

// The BK-0010's side: sim options, IMAGE for the file it sends (--send),
// GOT for the file it gets (--receive).
using SimArgs = std::vector<std::string>;

struct Outcome;
using Check = std::function<void(const Outcome&)>;

struct Case {
    std::string name;
    std::string command;                      // as typed at the DOS prompt: "SENDEL T.PBK /4800"
    SimArgs sim;                              // nullmodem options allowed
    std::map<std::string, Bytes> files = {};  // on C:, and beside the hosted program
    Bytes image = {};                         // what --send sends
    std::string input = {};                   // standard input, "\n" line ends
    int status = 0;
    // The hosted twin's sim options (no nullmodem ones): its console bytes
    // are what the DOS program's must be.  None: no twin.
    std::optional<SimArgs> hosted = std::nullopt;
    Check check = nullptr;
    bool on_com2 = false;  // the line on COM2, COM1 disabled
    // The session's run before the program's, which prints the BIOS ticks
    // as PROBE TICKS does; its errorlevel is before_status.
    std::string before = "PROBE TICKS";
};

// A case shows as its name in gtest's messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

struct Outcome {
    int status = -1;            // the program's errorlevel
    std::string console;        // its standard output
    Report report;              // bk0010sim's
    Bytes got;                  // what the BK-0010 got (--receive)
    fs::path drive;             // C:
    long ticks = -1;            // BIOS ticks from just before the run to just after it
    std::string log;            // bk0010sim's and dosbox_run's own words
    std::string before_status;  // the errorlevel of the run before the program's
    int hosted_status = -1;
    std::string hosted_console;  // with CR LF for LF
    std::string hosted_log;
};

Bytes bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) {
        w.push_back(word);
    }
    return w;
}

std::vector<std::string> sim_argv(const SimArgs& sim, const fs::path& dir) {
    std::vector<std::string> argv;
    for (const std::string& a : sim) {
        argv.push_back(a == "IMAGE" ? (dir / "image").string()
                       : a == "GOT" ? (dir / "got").string()
                                    : a);
    }
    return argv;
}

// BIOS ticks between PROBE TICKS's two lines, across midnight.
long ticks_between(const std::string& before, const std::string& after) {
    if (before.empty() || after.empty()) {
        return -1;
    }
    constexpr long DAY = 0x1800B0;
    return (std::stol(after) - std::stol(before) + DAY) % DAY;
}

// What --ports says in DOSBox, whose COM1 is the nullmodem and whose COM2
// is off.
const std::string PORTS_LIST =
    "COM1: UART at 3F8h; SENDEL FILE (/COM1), RECVEL\n"
    "COM2: UART at 2F8h; no UART answers there\n"
    "The BIOS lists COM1 at 3F8h\n";

struct Programs {
    std::string dosbox = environment("BKLINK_DOSBOX");
    std::map<std::string, std::string> com = {{"SENDEL", environment("BKLINK_DOS_SENDEL")},
                                              {"RECVEL", environment("BKLINK_DOS_RECVEL")},
                                              {"PROBE", environment("BKLINK_DOS_PROBE")},
                                              {"PRESS", environment("BKLINK_DOS_PRESS")}};
    std::map<std::string, std::string> hosted = {{"SENDEL", environment("BKLINK_HOSTED_SENDEL")},
                                                 {"RECVEL", environment("BKLINK_HOSTED_RECVEL")}};
};

// The case in DOSBox, and its hosted twin.
Outcome run_case(const Case& c, const Programs& p, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "hosted");
    write_bytes(dir / "image", c.image);
    std::vector<std::string> puts;
    for (const auto& [name, bytes] : c.files) {
        write_bytes(dir / "files" / name, bytes);
        write_bytes(dir / "hosted" / name, bytes);
        puts.insert(puts.end(), {"--put", (dir / "files" / name).string()});
    }
    for (const auto& [name, path] : p.com) {
        puts.insert(puts.end(), {"--put", path});
    }
    std::string command = c.command;
    if (!c.input.empty()) {
        write_bytes(dir / "files" / "IN.TXT", bytes_of(with_crlf(c.input)));
        puts.insert(puts.end(), {"--put", (dir / "files" / "IN.TXT").string()});
        command += " < IN.TXT";
    }

    Outcome o;
    o.drive = dir / "c";
    std::vector<std::string> argv = {BK0010SIM_PATH, "--nullmodem", "--timeout",
                                     "60",           "--report",    (dir / "report").string()};
    for (const std::string& a : sim_argv(c.sim, dir)) {
        argv.push_back(a);
    }
    argv.insert(argv.end(), {"--", DOSBOX_RUN_PATH, "--dosbox", p.dosbox});
    if (c.on_com2) {
        argv.emplace_back("--com2");
    }
    argv.insert(argv.end(), puts.begin(), puts.end());
    // The last run lets DOSBox pass on what the program sent last.
    argv.insert(argv.end(),
                {o.drive.string(), "--", c.before, command, "PROBE TICKS", "PROBE WAIT 2"});
    run_command(argv, dir / "log", {}, SESSION_LIMIT);
    o.log = slurp(dir / "log");
    o.before_status = slurp(o.drive / "EL1.TXT");
    const std::string level = slurp(o.drive / "EL2.TXT");
    o.status = level.empty() ? -1 : std::stoi(level);
    o.console = slurp(o.drive / "OUT2.TXT");
    o.ticks = ticks_between(slurp(o.drive / "OUT1.TXT"), slurp(o.drive / "OUT3.TXT"));
    o.report = read_report(dir / "report");
    o.got = bytes_of(slurp(dir / "got"));

    if (c.hosted) {
        std::vector<std::string> words_of_command = words(c.command);
        std::vector<std::string> hosted_argv = {BK0010SIM_PATH, "--timeout", "60", "--report",
                                                (dir / "hosted-report").string()};
        for (const std::string& a : sim_argv(*c.hosted, dir)) {
            hosted_argv.push_back(a == (dir / "got").string() ? (dir / "hosted-got").string() : a);
        }
        if (!c.input.empty()) {
            hosted_argv.insert(hosted_argv.end(), {"--input", c.input});
        }
        hosted_argv.insert(hosted_argv.end(), {"--", p.hosted.at(words_of_command[0])});
        hosted_argv.insert(hosted_argv.end(), words_of_command.begin() + 1, words_of_command.end());
        o.hosted_status = run_command(hosted_argv, dir / "hosted-out", dir / "hosted-log",
                                      SESSION_LIMIT, dir / "hosted");
        o.hosted_console = with_crlf(slurp(dir / "hosted-out"));
        o.hosted_log = slurp(dir / "hosted-log");
    }
    return o;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Bytes header_and(std::uint16_t address, const Bytes& data) {
    Bytes b(4 + data.size());
    b[0] = static_cast<std::uint8_t>(address & 0xFF);
    b[1] = static_cast<std::uint8_t>(address >> 8);
    b[2] = static_cast<std::uint8_t>(data.size() & 0xFF);
    b[3] = static_cast<std::uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

Bytes counting(std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) {
        b.push_back(static_cast<std::uint8_t>(i * 37 + 11));  // every value, FF and CR among them
    }
    return b;
}

const Bytes IMAGE = {0x00, 0x02, 0x03, 0x00, 'A', 0xFF, 'C', 'X'};  // 'X' is past its length
const Bytes TEXT = bytes_of("AB\r\nC");
const Bytes RAW = {'A', 'B', 0x0D, 0x0A, 'C', 0xFF, 0x00};
const Bytes LONG_RAW = counting(300);
// What the BK-0010 sends: 16 data bytes, FF and CR among them.
const Bytes SENT =
    header_and(01000, {'B', 'K', 0xFF, 0x0D, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

const SimArgs RECEIVE = {"--receive", "GOT"};
const SimArgs RECEIVE_SYNC = {"--receive", "GOT", "--sync"};
const SimArgs SEND = {"--send", "IMAGE"};
const std::string NAME_LINES = "GOT.PBK\n\n";  // the name, then the go-ahead

// RECVEL's GOT.PBK run that ends at the first header byte, which came
// with an overrun.
void expect_overrun_at_the_first_byte(const Outcome& o) {
    // LSR: DR and OE, THRE and TEMT.
    EXPECT_TRUE(ends_with(o.console, dos_text("\nОшибка при приеме= 143"))) << o.console;
    EXPECT_EQ(slurp(o.drive / "GOT.PBK"), "") << "nothing is stored of a line error";
}

const Report HANDSHAKE = {{"connected", "yes"}, {"dtr_seen", "no"}, {"break_seen", "no"}};

std::vector<Case> cases() {
    return {
        // Every file class to the BK-0010.
        {"SendsAProgramImageAfterTheSync",
         "SENDEL T.PBK",
         RECEIVE_SYNC,
         {{"T.PBK", IMAGE}},
         {},
         "",
         0,
         RECEIVE_SYNC,
         [](const Outcome& o) {
             EXPECT_EQ(o.got, Bytes(IMAGE.begin(), IMAGE.begin() + 7));
             expect_report(o.report, HANDSHAKE, o.log);
             // RTS went on for the answer and off once it had come.
             expect_report(o.report,
                           {{"sync", "125"},
                            {"answer", "125"},
                            {"rts_rises", "1"},
                            {"rts_falls", "1"},
                            {"bytes_while_cts_off", "0"},
                            {"complete", "yes"}},
                           o.log);
         }},
        // A file given with its drive and folder: the limits and the class
        // are its own name's.
        {"SendsAFileGivenWithItsFolder",
         "SENDEL C:\\T.PBK",
         RECEIVE_SYNC,
         {{"T.PBK", IMAGE}},
         {},
         "",
         0,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(o.got, Bytes(IMAGE.begin(), IMAGE.begin() + 7));
             EXPECT_NE(o.console.find(dos_text("Передается файл C:\\T.PBK по адресу=1000")),
                       std::string::npos)
                 << o.console;
         }},
        {"SendsATextWithoutItsCrs",
         "SENDEL T.TBK",
         RECEIVE,
         {{"T.TBK", TEXT}},
         {},
         "",
         0,
         RECEIVE,
         [](const Outcome& o) {
             EXPECT_EQ(o.got, header_and(0, bytes_of("AB\nC")));
             expect_report(o.report, {{"rts_rises", "0"}, {"complete", "yes"}}, o.log);
         }},
        {"SendsARawFileWhole",
         "SENDEL T.BIN",
         RECEIVE,
         {{"T.BIN", RAW}},
         {},
         "",
         0,
         RECEIVE,
         [](const Outcome& o) { EXPECT_EQ(o.got, header_and(0, RAW)); }},
        // A program image under another name goes as it is, said so.
        {"SaysARawFileHoldsAProgramImage",
         "SENDEL G.BIN",
         RECEIVE,
         {{"G.BIN", header_and(01000, {'A', 'B'})}},
         {},
         "",
         0,
         RECEIVE,
         [](const Outcome& o) {
             EXPECT_EQ(o.got, header_and(0, header_and(01000, {'A', 'B'})));
             EXPECT_NE(o.console.find(dos_text("похож на образ программы")), std::string::npos)
                 << o.console;
         }},
        {"SendsAtTheRateAsked",
         "SENDEL R.BIN /COM1 /4800",
         RECEIVE,
         {{"R.BIN", LONG_RAW}},
         {},
         "",
         0,
         RECEIVE,
         [](const Outcome& o) {
             EXPECT_EQ(o.got, header_and(0, LONG_RAW));
             // The rate is not seen on the nullmodem: 303 frames after the
             // first at 4800 bit/s, less DOSBox's 12 ms hold and some slack.
             ASSERT_EQ(o.report.count("transfer_seconds"), 1U) << o.log;
             EXPECT_GE(std::stod(o.report.at("transfer_seconds")), 303 * 10 / 4800.0 - 0.03);
         }},
        // The port the option chooses; none where no UART answers.
        {"SendsOnCom2",
         "SENDEL T.BIN /COM2",
         RECEIVE,
         {{"T.BIN", RAW}},
         {},
         "",
         0,
         RECEIVE,
         [](const Outcome& o) { EXPECT_EQ(o.got, header_and(0, RAW)); },
         true},
        {"NoUartAtCom2",
         "SENDEL T.BIN /COM2",
         RECEIVE,
         {{"T.BIN", RAW}},
         {},
         "",
         2,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(o.console, dos_text("\nПорт COM2: по адресу 2F8h нет UART\n"));
         }},
        // --ports: COM1's UART answers, COM2 has none; nothing goes over the
        // line.
        {"PortsListsTheUartsThatAnswer",
         "SENDEL --ports",
         RECEIVE,
         {},
         {},
         "",
         0,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(o.console, with_crlf(PORTS_LIST));
             EXPECT_EQ(o.report.at("bytes"), "0");
         }},
        {"RecvelListsThemToo",
         "RECVEL --ports",
         RECEIVE,
         {},
         {},
         "",
         0,
         std::nullopt,
         [](const Outcome& o) { EXPECT_EQ(o.console, with_crlf(PORTS_LIST)); }},
        // The sync answer.
        {"AWrongSyncAnswerStops",
         "SENDEL T.PBK",
         {"--receive", "GOT", "--answer", "0xAA"},
         {{"T.PBK", IMAGE}},
         {},
         "",
         4,
         SimArgs{"--receive", "GOT", "--answer", "0xAA"},
         [](const Outcome& o) {
             expect_report(o.report, {{"answer", "252"}, {"complete", "no"}}, o.log);
         }},
        {"NoSyncAnswerTimesOutInTenTicks",
         "SENDEL T.PBK",
         {"--receive", "GOT", "--no-answer"},
         {{"T.PBK", IMAGE}},
         {},
         "",
         4,
         SimArgs{"--receive", "GOT", "--no-answer"},
         [](const Outcome& o) {
             expect_report(o.report, {{"rts_rises", "1"}, {"rts_falls", "0"}, {"complete", "no"}},
                           o.log);
             // 10 ticks of waiting, and the program's start and end around them.
             EXPECT_GE(o.ticks, 10);
             EXPECT_LE(o.ticks, 14);
         }},
        // CTS: held off at the start, the first byte waits for it.
        {"WaitsForCts",
         "SENDEL T.BIN",
         {"--receive", "GOT", "--cts-off-after", "0", "--cts-off-ms", "1500"},
         {{"T.BIN", RAW}},
         {},
         "",
         0,
         RECEIVE,
         [](const Outcome& o) {
             EXPECT_EQ(o.got, header_and(0, RAW));
             expect_report(o.report,
                           {{"cts_off_at", "0"}, {"bytes_while_cts_off", "0"}, {"complete", "yes"}},
                           o.log);
             EXPECT_GE(o.ticks, 1500 * 182 / 10000 - 2);  // 27 ticks, less DOSBox's start
         }},
        // Refusals, each with its errorlevel.
        {"UsageWithoutArguments", "SENDEL", RECEIVE, {}, {}, "", 1, RECEIVE, nullptr},
        {"ABadOption", "SENDEL T.PBK /X", RECEIVE, {{"T.PBK", IMAGE}}, {}, "", 1, RECEIVE, nullptr},
        {"ABadRate", "SENDEL T.PBK /0", RECEIVE, {{"T.PBK", IMAGE}}, {}, "", 1, RECEIVE, nullptr},
        {"OneOptionTooMany",
         "SENDEL T.PBK /COM1 /9600 /COM2",
         RECEIVE,
         {{"T.PBK", IMAGE}},
         {},
         "",
         1,
         RECEIVE,
         nullptr},
        {"ANameTooLong", "SENDEL ABCDEFGHI.PBK", RECEIVE, {}, {}, "", 1, RECEIVE, nullptr},
        {"NoSuchFile", "SENDEL NOSUCH.PBK", RECEIVE, {}, {}, "", 3, RECEIVE, nullptr},
        // DOS tells a missing folder from a missing file.
        {"NoSuchFolder",
         "SENDEL NOSUCH\\T.PBK",
         RECEIVE,
         {},
         {},
         "",
         3,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(o.console,
                       dos_text("\nНе могу открыть файл NOSUCH\\T.PBK: нет такой папки\n"));
         }},
        {"AnImageShorterThanItsHeader",
         "SENDEL S.PBK",
         RECEIVE,
         {{"S.PBK", {0x00, 0x02}}},
         {},
         "",
         3,
         RECEIVE,
         [](const Outcome& o) { EXPECT_EQ(o.report.at("bytes"), "0") << "nothing is sent"; }},
        {"RecvelRefusesANameTooLong",
         "RECVEL",
         SEND,
         {},
         SENT,
         "ABCDEFGHIJKLM\n\n",
         1,
         SEND,
         nullptr},
        {"RecvelCannotOpenAnEmptyName", "RECVEL", SEND, {}, SENT, "\n\n", 3, SEND, nullptr},
        {"RecvelRefusesANameWithControlCharacters",
         "RECVEL",
         SEND,
         {},
         SENT,
         "HEL\tX\n\n",
         1,
         SEND,
         nullptr},
        // From the BK-0010.
        {"ReceivesAFile",
         "RECVEL",
         SEND,
         {},
         SENT,
         NAME_LINES,
         0,
         SEND,
         [](const Outcome& o) {
             EXPECT_EQ(bytes_of(slurp(o.drive / "GOT.PBK")), SENT);
             expect_report(o.report, HANDSHAKE, o.log);
             // RTS rose and fell around each byte, and nothing came while
             // it was down.
             expect_report(o.report,
                           {{"rts_rises", "20"},
                            {"rts_falls", "20"},
                            {"sent_while_rts_down", "0"},
                            {"complete", "yes"}},
                           o.log);
         }},
        // As a user runs it: the name typed at the keyboard, Enter a while
        // later, and only then does the BK-0010 get RTS.
        {"TheNameAndEnterFromTheKeyboard",
         "PRESS 10 E:GOT.PBK RECVEL.COM",
         SEND,
         {},
         SENT,
         "",
         0,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(bytes_of(slurp(o.drive / "GOT.PBK")), SENT);
             EXPECT_NE(o.console.find(dos_text("\n Готов к приему файла GOT.PBK")),
                       std::string::npos)
                 << o.console;
             EXPECT_GE(o.ticks, 10);
         }},
        {"ReceivesAnEmptyFile",
         "RECVEL",
         SEND,
         {},
         header_and(0, {}),
         NAME_LINES,
         0,
         SEND,
         [](const Outcome& o) {
             EXPECT_EQ(bytes_of(slurp(o.drive / "GOT.PBK")), header_and(0, {}));
         }},
        // Time-outs: the same byte is awaited again.
        {"AwaitsTheHeaderAgainAfterFiftyTicks",
         "RECVEL",
         {"--send", "IMAGE", "--pause", "0:3500"},
         {},
         SENT,
         NAME_LINES,
         0,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(count(o.console, dos_text("\nвремя приема прошло\n")), 1U) << o.console;
             EXPECT_EQ(bytes_of(slurp(o.drive / "GOT.PBK")), SENT);
             EXPECT_GE(o.ticks, 3500 * 182 / 10000 - 2);
         }},
        {"AwaitsADataByteAgain",
         "RECVEL",
         {"--send", "IMAGE", "--pause", "6:1300"},
         {},
         SENT,
         NAME_LINES,
         0,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(bytes_of(slurp(o.drive / "GOT.PBK")), SENT);
             // 1.3 s against 10 ticks (0.55 s): the wait times out twice, and
             // then the count goes on where it stood: 16 bytes still to
             // come with the third data byte.
             const std::string timeout = dos_text("\nвремя приема прошло\n");
             EXPECT_EQ(count(o.console, timeout), 2U) << o.console;
             const std::size_t last = o.console.rfind(timeout);
             ASSERT_NE(last, std::string::npos);
             EXPECT_EQ(o.console.substr(last + timeout.size(), 6), "16   \r");
         }},
        // A BK-0010 that sends while RTS is down, here before the user has
        // pressed Enter: DOSBox overruns what the UART holds unread.  The
        // name is typed at once, Enter comes a second later.
        {"AnOverrunIsALineError",
         "PRESS 18 E:GOT.PBK RECVEL.COM",
         {"--send", "IMAGE", "--ignore-rts-from", "0"},
         {},
         SENT,
         "",
         4,
         std::nullopt,
         [](const Outcome& o) {
             expect_overrun_at_the_first_byte(o);
             EXPECT_EQ(o.report.at("sent_while_rts_down"), std::to_string(SENT.size()));
         }},
        // The BK-0010 sent before RECVEL was started: the bytes overran in
        // the UART, and the line error is there when RECVEL starts (PROBE
        // OVERRUN waits for it without taking it).  RECVEL reports it at
        // its first byte, as the hosted programs do, instead of taking the
        // byte left in the UART for the first of the header.
        {"AnOverrunBeforeTheStartIsALineError",
         "RECVEL",
         {"--send", "IMAGE", "--ignore-rts-from", "0"},
         {},
         SENT,
         NAME_LINES,
         4,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(o.before_status, "0\r\n") << "no line error before RECVEL started";
             expect_overrun_at_the_first_byte(o);
         },
         false,
         "PROBE OVERRUN 182"},
        // Interruption: the file keeps what came, RTS is dropped, 130.
        {"CtrlCKeepsWhatCame",
         "PRESS 40 C RECVEL.COM",
         {"--send", "IMAGE", "--pause", "10:5000"},
         {},
         SENT,
         "GOT.BIN\n\n",
         130,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_EQ(bytes_of(slurp(o.drive / "GOT.BIN")),
                       Bytes(SENT.begin(), SENT.begin() + 10));
             EXPECT_TRUE(ends_with(o.console, dos_text("\nПрервано\n"))) << o.console;
             expect_report(o.report, {{"rts_rises", "11"}, {"rts_falls", "11"}}, o.log);
         }},
        {"CtrlBreakWhileCtsStaysOff",
         "PRESS 40 B SENDEL.COM R.BIN",
         {"--receive", "GOT", "--cts-off-after", "5"},
         {{"R.BIN", LONG_RAW}},
         {},
         "",
         130,
         std::nullopt,
         [](const Outcome& o) {
             EXPECT_TRUE(ends_with(o.console, dos_text("\nПрервано\n"))) << o.console;
             expect_report(o.report, {{"cts_off_at", "5"}, {"complete", "no"}}, o.log);
         }},
    };
}

class DosPrograms : public ::testing::TestWithParam<Case> {
  public:
    static void SetUpTestSuite() {
        const Programs p;
        if (p.dosbox.empty() || ::access(p.dosbox.c_str(), X_OK) != 0) {
            return;
        }
        const std::vector<Case> all = cases();
        std::atomic<std::size_t> next{0};
        std::vector<Outcome> done(all.size());
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < PARALLEL_SESSIONS; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < all.size(); i = next++) {
                    done[i] = run_case(all[i], p, fs::absolute("dos-programs") / all[i].name);
                }
            });
        }
        for (std::thread& t : workers) {
            t.join();
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            outcomes()[all[i].name] = std::move(done[i]);
        }
    }

  protected:
    static std::map<std::string, Outcome>& outcomes() {
        static std::map<std::string, Outcome> o;
        return o;
    }

    void SetUp() override {
        const Programs p;
        if (p.dosbox.empty() || ::access(p.dosbox.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox)";
        }
        for (const auto& [name, path] : p.com) {
            ASSERT_FALSE(path.empty()) << "BKLINK_DOS_" << name << " names no .COM";
        }
        for (const auto& [name, path] : p.hosted) {
            ASSERT_FALSE(path.empty()) << "BKLINK_HOSTED_" << name << " names no program";
        }
    }
};

TEST_P(DosPrograms, Run) {
    const Case& c = GetParam();
    const Outcome& o = outcomes().at(c.name);
    EXPECT_EQ(o.status, c.status) << o.console << "\n" << o.log;
    if (c.hosted) {
        EXPECT_EQ(o.hosted_status, c.status) << o.hosted_log;
        EXPECT_EQ(o.console, o.hosted_console) << "the hosted program's console, in code page 866";
    }
    if (c.check) {
        c.check(o);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DosPrograms, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

// What SENDEL sent, RECVEL takes back: the same bytes.
TEST(DosRoundTrip, SendelThenRecvelGiveBackTheFile) {
    const Programs p;
    if (p.dosbox.empty() || ::access(p.dosbox.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox)";
    }
    const Bytes game = header_and(01000, counting(400));
    const fs::path dir = fs::absolute("dos-programs") / "RoundTrip";
    const Outcome sent = run_case(
        {"out", "SENDEL GAME.PBK", RECEIVE_SYNC, {{"GAME.PBK", game}}, {}, "", 0}, p, dir / "out");
    ASSERT_EQ(sent.status, 0) << sent.console << sent.log;
    ASSERT_EQ(sent.got, game);
    const Outcome back =
        run_case({"back", "RECVEL", SEND, {}, sent.got, "BACK.PBK\n\n", 0}, p, dir / "back");
    ASSERT_EQ(back.status, 0) << back.console << back.log;
    EXPECT_EQ(bytes_of(slurp(back.drive / "BACK.PBK")), game);
}

}  // namespace
}  // namespace bklink::dostest
