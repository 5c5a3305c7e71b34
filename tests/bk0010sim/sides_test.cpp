// The BK-0010's two sides of bk0010sim on a scripted line with modem
// lines (as DOSBox's nullmodem has them), and the pty's pacing, on a
// made-up clock: every time below is a number, none is waited for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/bk0010sim/clock.hpp"
#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/pacing.hpp"
#include "tools/bk0010sim/receive_side.hpp"
#include "tools/bk0010sim/send_side.hpp"

namespace bk0010sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t MS = NS_PER_MS;

// The program's end of a nullmodem: what it sends is queued by the test,
// what the BK-0010 sends and every CTS change are kept with their time.
class ScriptedLine final : public PeerLine {
  public:
    std::int64_t now_ns = 0;  // the test's clock, for the records
    std::vector<std::pair<std::int64_t, std::uint8_t>> sent;
    std::vector<std::pair<std::int64_t, bool>> cts_changes;

    void program_sends(std::uint8_t byte) { coming_.push_back({LineEvent::Kind::data, byte}); }
    void program_sets_rts(bool on) {
        coming_.push_back({LineEvent::Kind::lines, on ? LINE_RTS : std::uint8_t{0}});
    }
    Bytes sent_bytes() const {
        Bytes bytes;
        for (const auto& s : sent) {
            bytes.push_back(s.second);
        }
        return bytes;
    }

    int fd() const override { return -1; }
    bool open() const override { return true; }
    void hang_up() override {}
    int send(const std::uint8_t* data, std::size_t size, std::size_t& count) override {
        for (std::size_t i = 0; i < size; ++i) {
            sent.emplace_back(now_ns, data[i]);
        }
        count = size;
        return 0;
    }
    int receive(LineEvent* events, std::size_t max, std::size_t& count) override {
        count = 0;
        while (count < max && !coming_.empty()) {
            const LineEvent e = coming_.front();
            coming_.pop_front();
            if (e.kind == LineEvent::Kind::lines) {
                rts_ = (e.value & LINE_RTS) != 0;
            }
            events[count++] = e;
        }
        return 0;
    }
    bool delivered(std::int64_t /*now_ns*/) override { return !rts_; }
    bool modem_lines() const override { return true; }
    int set_cts(bool on) override {
        cts_changes.emplace_back(now_ns, on);
        return 0;
    }
    bool rts() const override { return rts_; }
    bool paced() const override { return true; }
    unsigned long rate_bps() const override { return 0; }

  private:
    std::deque<LineEvent> coming_;
    bool rts_ = false;
};

class SideTest : public ::testing::Test {
  protected:
    SideTest() { options_.line.nullmodem = true; }

    // Steps `side` at `at_ns` until it has nothing more to do now.
    void step(Side& side, std::int64_t at_ns) {
        line_.now_ns = at_ns;
        for (int i = 0; i < 100; ++i) {
            Wait wait{at_ns + NS_PER_S};
            side.step(line_, at_ns, SIZE_MAX, wait);
            if (wait.wake_at_ns > at_ns) {
                return;
            }
        }
        FAIL() << "the side kept stepping at " << at_ns;
    }

    std::map<std::string, std::string> report_of(const Side& side) {
        // ctest runs the cases side by side, each in its own process: each
        // writes a report of its own.
        const std::string path = ::testing::TempDir() + "side_report." + std::to_string(::getpid());
        Report report(path);
        side.report(report);
        report.close();
        std::map<std::string, std::string> keys;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) {
            keys[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
        }
        std::filesystem::remove(path);
        return keys;
    }

    Options options_;
    LinePacer pacer_{true, 0};
    ScriptedLine line_;
};

class ReceiveSideTest : public SideTest {
  protected:
    ReceiveSide& side() {
        if (!side_) {
            save_ = std::tmpfile();
            side_ = std::make_unique<ReceiveSide>(options_, pacer_, save_);
            side_->line_up(line_, 0);
        }
        return *side_;
    }
    void TearDown() override {
        if (save_ != nullptr) {
            EXPECT_EQ(std::fclose(save_), 0);
        }
    }

    std::FILE* save_ = nullptr;
    std::unique_ptr<ReceiveSide> side_;
};

TEST_F(ReceiveSideTest, AnswersTheSyncByteOnceRtsIsOn) {
    options_.sync = {true, 0x55};
    // DOSBox may pass on RTS after the sync byte or before it: the answer
    // waits for both.
    line_.program_sends(0x55);
    step(side(), 1 * MS);
    EXPECT_TRUE(line_.sent.empty());
    line_.program_sets_rts(true);
    step(side(), 2 * MS);
    EXPECT_EQ(line_.sent_bytes(), Bytes{0x55});
    EXPECT_EQ(report_of(side())["answer"], "125");
}

TEST_F(ReceiveSideTest, LeavesTheAnswerOutWithoutTheSyncByte) {
    line_.program_sets_rts(true);
    line_.program_sends(0x00);
    step(side(), 1 * MS);
    EXPECT_TRUE(line_.sent.empty());
    EXPECT_EQ(report_of(side())["answer"], "none");
}

struct CtsCase {
    const char* name;
    std::size_t off_after;
    std::int64_t off_ms;  // 0: for good
    // CTS as the program saw it change, at (ms, on).
    std::vector<std::pair<std::int64_t, bool>> changes;
    std::string bytes_while_off;
};

// A case is shown by its name, not by its bytes (ctest's test names carry
// it).
void PrintTo(const CtsCase& c, std::ostream* os) {
    *os << c.name;
}

class CtsHoldTest : public ReceiveSideTest, public ::testing::WithParamInterface<CtsCase> {};

// A byte every millisecond from 1 ms on, five of them.
TEST_P(CtsHoldTest, TurnsCtsOffAtItsCountAndOnAgainAfterItsTime) {
    const CtsCase& c = GetParam();
    options_.cts = {c.off_after, c.off_ms * MS};
    side();
    for (std::int64_t ms = 1; ms <= 5; ++ms) {
        line_.program_sends(static_cast<std::uint8_t>(ms));
        step(side(), ms * MS);
    }
    step(side(), 100 * MS);
    std::vector<std::pair<std::int64_t, bool>> changes;
    for (const auto& [ns, on] : line_.cts_changes) {
        changes.emplace_back(ns / MS, on);
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(report_of(side())["bytes_while_cts_off"], c.bytes_while_off);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtsHoldTest,
    ::testing::Values(
        // Off from the start: never on before its time, not even for the
        // millisecond DOSBox would take over two changes.
        CtsCase{"off_from_the_start", 0, 3, {{0, false}, {3, true}}, "2"},
        CtsCase{"off_after_two", 2, 2, {{0, true}, {2, false}, {4, true}}, "1"},
        CtsCase{"off_for_good", 2, 0, {{0, true}, {2, false}}, "3"}),
    [](const ::testing::TestParamInfo<CtsCase>& c) { return std::string(c.param.name); });

class SendSideTest : public SideTest {
  protected:
    SendSide& side(const Bytes& stream) {
        side_ = std::make_unique<SendSide>(options_, pacer_, stream);
        side_->line_up(line_, 0);
        side_->start(0);
        return *side_;
    }

    // The program asks for a byte at `at_ms`, as recvel does: RTS on.
    void ask(std::int64_t at_ms) {
        line_.program_sets_rts(true);
        step(*side_, at_ms * MS);
    }
    // It has taken it: RTS off.
    void took(std::int64_t at_ms) {
        line_.program_sets_rts(false);
        step(*side_, at_ms * MS);
    }

    std::unique_ptr<SendSide> side_;
};

TEST_F(SendSideTest, SendsOneByteEachTimeRtsGoesOn) {
    SendSide& bk = side({1, 2, 3});
    step(bk, 1 * MS);
    EXPECT_TRUE(line_.sent.empty());  // nothing before it is asked for
    ask(2);
    step(bk, 3 * MS);  // one byte a request, however long RTS stays on
    took(4);
    ask(5);
    took(6);
    ask(7);
    EXPECT_EQ(line_.sent_bytes(), (Bytes{1, 2, 3}));
    EXPECT_TRUE(bk.complete());
    const auto report = report_of(bk);
    EXPECT_EQ(report.at("rts_rises"), "3");
    EXPECT_EQ(report.at("sent_while_rts_down"), "0");
}

TEST_F(SendSideTest, PausesFromTheRequestBeforeItsByte) {
    options_.pause_ns[1] = 50 * MS;
    SendSide& bk = side({1, 2});
    ask(1);
    took(2);
    ask(10);
    step(bk, 59 * MS);
    EXPECT_EQ(line_.sent.size(), 1U);
    step(bk, 60 * MS);
    ASSERT_EQ(line_.sent.size(), 2U);
    EXPECT_EQ(line_.sent[1].first, 60 * MS);
}

TEST_F(SendSideTest, IgnoringRtsSendsTheRestOnceItHasFallen) {
    options_.ignore_rts_from = 1;
    SendSide& bk = side({1, 2, 3, 4});
    ask(1);
    EXPECT_EQ(line_.sent_bytes(), Bytes{1});  // RTS still on: not yet
    took(2);
    EXPECT_EQ(line_.sent_bytes(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(line_.sent[1].first, 2 * MS);
    EXPECT_EQ(report_of(bk).at("sent_while_rts_down"), "3");
}

TEST(LinePacer, CarriesBytesAtTheRateAndNeverInABurst) {
    LinePacer pacer(true, 0);
    const unsigned long rate = 9600;
    const std::int64_t byte_ns = pacer.byte_ns(rate);
    EXPECT_EQ(byte_ns, 1'041'666);
    // A tool that looks again when the line is free, or a little later
    // (within the catch-up), moves its 960 bytes a second.
    for (const std::int64_t look_ns : {std::int64_t{0}, byte_ns / 2}) {
        LinePacer p(true, 0);
        std::size_t moved = 0;
        for (std::int64_t now = 0; now < NS_PER_S; now = p.free_at_ns() + look_ns) {
            const std::size_t due = p.bytes_due(now, rate);
            p.took(due, rate);
            moved += due;
        }
        EXPECT_NEAR(static_cast<double>(moved), 960.0, 1.0) << "looking late by " << look_ns;
    }
    // One that looked away for a second catches up by a millisecond only.
    const std::int64_t late = 2 * NS_PER_S;
    EXPECT_LE(pacer.bytes_due(late, rate),
              static_cast<std::size_t>(LinePacer::CATCH_UP_NS / byte_ns + 1));
    // Without a rate, or unpaced, nothing holds bytes back.
    EXPECT_EQ(pacer.bytes_due(late, 0), SIZE_MAX);
    EXPECT_EQ(LinePacer(false, 0).bytes_due(0, rate), SIZE_MAX);
    EXPECT_EQ(LinePacer(true, 115200).rate_bps(rate), 115200UL);
}

}  // namespace
}  // namespace bk0010sim
