// bk0010sim's nullmodem end to end: LINE.COM in DOSBox does the handshake
// of sendel and recvel on COM1, bk0010sim plays the BK-0010 at the other
// end, as the DOS programs' tests will run them:
//
//   bk0010sim --nullmodem ... -- dosbox_run DRIVE -- "LINE ..."
//
// BKLINK_DOSBOX names the dosbox binary (the test skips without one) and
// BKLINK_DOS_LINE the built LINE.COM.  Times are DOSBox's own: nothing is
// asserted on how fast this machine is, only that the line was no faster
// than its rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace bklink::dostest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// What one case left: bk0010sim's status (LINE's errorlevel, passed on by
// dosbox_run), LINE's output, the report, and the file that the BK-0010
// received.
struct LineRun {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> report;
    Bytes received;
    std::string log;  // bk0010sim's and dosbox_run's own words
};

class LineThroughNullmodem : public ::testing::Test {
  protected:
    void SetUp() override {
        dosbox_ = environment("BKLINK_DOSBOX");
        if (dosbox_.empty() || ::access(dosbox_.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox)";
        }
        line_com_ = environment("BKLINK_DOS_LINE");
        ASSERT_FALSE(line_com_.empty()) << "BKLINK_DOS_LINE names no LINE.COM";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::absolute(fs::path("dos-line") / info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    // bk0010sim `sim_args` with the nullmodem, LINE `line_args` in DOSBox;
    // `image` is the file that --send sends.
    LineRun run_line(const std::vector<std::string>& sim_args, const std::string& line_args,
                     const Bytes& image = {}) {
        const fs::path image_path = dir_ / "image.pbk";
        std::ofstream(image_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        std::vector<std::string> argv = {BK0010SIM_PATH, "--nullmodem", "--timeout",
                                         "60",           "--report",    (dir_ / "report").string()};
        for (const std::string& a : sim_args) {
            argv.push_back(a == "IMAGE" ? image_path.string()
                           : a == "GOT" ? (dir_ / "got.img").string()
                                        : a);
        }
        argv.insert(argv.end(), {"--", DOSBOX_RUN_PATH, "--dosbox", dosbox_, "--put", line_com_,
                                 (dir_ / "c").string(), "--", "LINE " + line_args});
        LineRun r;
        r.status = run_command(argv, dir_ / "log", {}, std::chrono::seconds(120));
        r.output = slurp(dir_ / "c" / "OUT1.TXT");
        r.report = read_report(dir_ / "report");
        const std::string got = slurp(dir_ / "got.img");
        r.received.assign(got.begin(), got.end());
        r.log = slurp(dir_ / "log");
        return r;
    }

    std::string dosbox_;
    std::string line_com_;
    fs::path dir_;
};

// What every run's report says of the connection: DOSBox came, and drove
// neither DTR nor a break.
const std::map<std::string, std::string> CONNECTED = {
    {"transport", "nullmodem"}, {"connected", "yes"}, {"dtr_seen", "no"}, {"break_seen", "no"}};

TEST_F(LineThroughNullmodem, TheSyncByteEachWayWithTheHandshake) {
    const LineRun r = run_line({"--receive", "GOT", "--sync"}, "SYNC");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.output, "answer 125\r\nsent 5\r\n");
    expect_report(r.report, CONNECTED, r.log);
    // RTS went on for the answer and off once it had come; CTS was on.
    expect_report(r.report,
                  {{"sync", "125"},
                   {"answer", "125"},
                   {"rts_rises", "1"},
                   {"rts_falls", "1"},
                   {"cts_off_at", "none"},
                   {"bytes_while_cts_off", "0"},
                   {"length", "1"},
                   {"complete", "yes"}},
                  r.log);
    EXPECT_EQ(r.received, (Bytes{0, 0, 1, 0, 0x41}));
}

TEST_F(LineThroughNullmodem, EachByteOnceRtsIsOn) {
    // FF travels escaped; RTS rises and falls around every byte.
    const Bytes image = {0x00, 0x02, 0x03, 0x00, 0xFF, 0x00, 0x41};
    const LineRun r = run_line({"--send", "IMAGE"}, "TAKE 7", image);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.output, "took 0 2 3 0 377 0 101\r\n");
    expect_report(r.report, CONNECTED, r.log);
    expect_report(r.report,
                  {{"bytes", "7"},
                   {"complete", "yes"},
                   {"rts_rises", "7"},
                   {"rts_falls", "7"},
                   {"sent_while_rts_down", "0"},
                   {"stray_bytes", "0"}},
                  r.log);
}

TEST_F(LineThroughNullmodem, CtsHeldOffAtTheStart) {
    const LineRun r = run_line({"--receive", "GOT", "--cts-off-after", "0", "--cts-off-ms", "3000"},
                               "SEND 100 182");
    EXPECT_EQ(r.status, 0) << r.log;
    // LINE saw CTS off, and waited for it: longer than DOSBox takes to pass
    // on the BK-0010's first CTS as it starts (a few milliseconds).
    unsigned waited_ticks = 0;
    EXPECT_EQ(
        std::sscanf(r.output.c_str(), "CTS off at the start, on after %u ticks\r\n", &waited_ticks),
        1)
        << r.output;
    EXPECT_GE(waited_ticks, 2U);
    EXPECT_NE(r.output.find("\r\nsent 104\r\n"), std::string::npos) << r.output;
    expect_report(r.report, CONNECTED, r.log);
    expect_report(
        r.report,
        {{"cts_off_at", "0"}, {"bytes_while_cts_off", "0"}, {"bytes", "104"}, {"complete", "yes"}},
        r.log);
    Bytes stream = {0, 0, 100, 0};
    for (int i = 0; i < 100; ++i) {
        stream.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    EXPECT_EQ(r.received, stream);
    // The rate is not seen on the nullmodem: timed instead.  103 frames
    // after the first at 9600 bit/s, less DOSBox's 12 ms hold of sent data
    // and some slack; no upper bound, a loaded machine slows DOSBox.
    ASSERT_EQ(r.report.count("transfer_seconds"), 1U);
    EXPECT_GE(std::stod(r.report.at("transfer_seconds")), 103 * 10 / 9600.0 - 0.03);
}

TEST_F(LineThroughNullmodem, CtsOffForGood) {
    const LineRun r = run_line({"--receive", "GOT", "--cts-off-after", "3"}, "SEND 100 36");
    EXPECT_EQ(r.status, 1) << r.log;
    expect_report(r.report, CONNECTED, r.log);
    expect_report(r.report, {{"cts_off_at", "3"}, {"complete", "no"}}, r.log);
    // Bytes that LINE handed over before CTS off reached it still came:
    // every byte it counted, and none after.
    const std::size_t came = std::stoul(r.report.at("bytes"));
    EXPECT_GE(came, 3U);
    EXPECT_LT(came, 104U);
    const std::string last = "sent " + std::to_string(came) + ", then CTS stayed off\r\n";
    EXPECT_EQ(r.output.substr(r.output.size() - std::min(r.output.size(), last.size())), last)
        << r.output;
    EXPECT_EQ(r.report.at("bytes_while_cts_off"), std::to_string(came - 3));
}

TEST_F(LineThroughNullmodem, BytesSentWhileRtsIsDownOverrun) {
    // After the first byte the BK-0010 sends the other four at once, while
    // LINE reads nothing for 10 ticks: the UART keeps the last one.
    const Bytes image = {0x10, 0x02, 0x01, 0x00, 0x3F};
    const LineRun r = run_line({"--send", "IMAGE", "--ignore-rts-from", "1"}, "OVERRUN 10", image);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.output, "took 20, then an overrun, holding 77\r\n");
    expect_report(r.report, CONNECTED, r.log);
    expect_report(
        r.report,
        {{"bytes", "5"}, {"sent_while_rts_down", "4"}, {"rts_rises", "1"}, {"rts_falls", "1"}},
        r.log);
}

}  // namespace
}  // namespace bklink::dostest
