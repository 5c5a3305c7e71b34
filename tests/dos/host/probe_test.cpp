// PROBE.COM in DOSBox: the DOS runtime end to end, with this test as the
// far end of COM1 through DOSBox's nullmodem.
//
// BKLINK_DOSBOX names the dosbox binary (the test skips without one) and
// BKLINK_DOS_PROBE the built PROBE.COM.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dosbox_session.hpp"
#include "harness.hpp"
#include "link/console.hpp"
#include "tools/bk0010sim/nullmodem.hpp"

namespace bklink::dostest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the peer saw on the line.
struct Seen {
    int rts_rises = 0;
    int rts_falls = 0;
    bool other_lines = false;  // DTR or a break: the probe never asks for them
    std::vector<std::uint8_t> data;
    std::vector<Clock::time_point> data_at;
};

// The far end of PROBE ALL's COM1 checks: CTS follows RTS, and FF 41 is
// answered with FF 5A.  Runs until DOSBox closes the line, or `deadline`.
Seen play_peer(bk0010sim::NullmodemLine& line, Clock::time_point deadline) {
    Seen seen;
    bool rts = false;
    bool answered = false;
    while (line.open() && Clock::now() < deadline) {
        pollfd p{line.fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        bk0010sim::LineEvent events[64];
        std::size_t count = 0;
        EXPECT_EQ(line.receive(events, 64, count), 0);
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            const bk0010sim::LineEvent& e = events[i];
            if (e.kind == bk0010sim::LineEvent::Kind::data) {
                seen.data.push_back(e.value);
                seen.data_at.push_back(now);
                continue;
            }
            // DOSBox reports the lines as it connects, and may again on a
            // write to MCR that changes nothing: only changes count.
            seen.other_lines = seen.other_lines || (e.value & ~bk0010sim::LINE_RTS) != 0;
            const bool now_rts = (e.value & bk0010sim::LINE_RTS) != 0;
            if (now_rts != rts) {
                rts = now_rts;
                (rts ? seen.rts_rises : seen.rts_falls) += 1;
                EXPECT_EQ(line.set_cts(rts), 0);
            }
        }
        // DOSBox may pass on RTS before the data written ahead of it.
        if (!answered && seen.data == std::vector<std::uint8_t>{0xFF, 0x41}) {
            EXPECT_EQ(line.send_byte(0xFF), 0);
            EXPECT_EQ(line.send_byte(0x5A), 0);
            answered = true;
        }
    }
    return seen;
}

std::string expected_probe_output() {
    std::string progress;
    for (int count = 100; count >= 0; --count) {
        progress += octal16(count).view();
        progress += "  \r";
    }
    const std::string before_flush = dos_text(
        "Проба среды DOS\n"
        "аргументы: 5 [ALL] [201] [alpha] [b/c]\n"
        "вывод: в файл, ошибки: на экран\n" +
        progress);
    // The position of handle 1: nothing written before the first 512 bytes,
    // one block after them, and all at the flush.
    EXPECT_GE(before_flush.size(), 512U);
    EXPECT_LT(before_flush.size(), 1024U);
    return before_flush +
           dos_text("\nпозиции: 0 512 " + std::to_string(before_flush.size()) + "\n" +
                    "ввод: [имя.pbk]\n"
                    "файл: 700 байт туда и обратно\n"
                    "деление 64 бит, статические объекты: верно\n"
                    "Ctrl-C, Ctrl-Break: INT 23h, INT 1Bh, клавиши\n"
                    "INT 24h: отказ\n"
                    "COM1: CTS по RTS, FF 41 туда, FF 5A обратно\n"
                    "такты: 36\n"
                    "конец\n");
}

TEST(DosProbe, RuntimeInDosbox) {
    const std::string dosbox = environment("BKLINK_DOSBOX");
    if (dosbox.empty() || ::access(dosbox.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox)";
    }
    const std::string probe = environment("BKLINK_DOS_PROBE");
    ASSERT_FALSE(probe.empty()) << "BKLINK_DOS_PROBE names no PROBE.COM";

    DosboxSession session(dosbox, "dosbox-probe");
    session.copy_file(probe, "PROBE.COM");
    const std::vector<DosRun> runs = {
        {"PROBE EXIT 0", ""},
        {"PROBE EXIT 255", ""},
        {"PROBE EXIT 300", ""},  // the low 8 bits: 44
        {"PROBE ALL 201 alpha  b/c", dos_text("имя.pbk\n")},
        {"PROBE WAIT 2", ""},
    };
    int listener = -1;
    std::uint16_t port = 0;
    ASSERT_EQ(bk0010sim::listen_loopback(listener, port), 0);
    ASSERT_EQ(session.start(runs, port), "");
    int connected = -1;
    const int accepted = bk0010sim::accept_within(listener, 20'000, connected);
    ::close(listener);
    ASSERT_EQ(accepted, 0) << "DOSBox did not connect COM1:\n" << session.log();
    bk0010sim::NullmodemLine line(connected);
    const Seen seen = play_peer(line, Clock::now() + 90s);
    const std::vector<RunResult> results = session.finish(30s);
    ASSERT_FALSE(session.timed_out()) << session.log();
    std::cout << "DOSBox session: " << session.duration().count() << " ms\n";

    const int expected_levels[] = {0, 255, 44, 201, 0};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(results[i].errorlevel, expected_levels[i]) << runs[i].command;
    }
    EXPECT_EQ(results[3].output, expected_probe_output());

    std::string file_bytes;
    for (int i = 0; i < 700; ++i) {
        file_bytes += static_cast<char>(i * 7 + 3);
    }
    EXPECT_EQ(session.file("PROBE.DAT"), file_bytes);

    EXPECT_EQ(seen.rts_rises, 1);
    EXPECT_EQ(seen.rts_falls, 1);
    EXPECT_FALSE(seen.other_lines);
    ASSERT_EQ(seen.data, (std::vector<std::uint8_t>{0xFF, 0x41, 'S', 'E'}));
    // 36 ticks from a reading just before 'S': more than 35 tick periods
    // (54.9 ms) of DOSBox's time, which never runs ahead of ours.  The
    // allowance covers DOSBox's 12 ms hold of sent data and its catching
    // up after a stall.  No upper bound: a loaded machine slows DOSBox.
    const auto between = seen.data_at[3] - seen.data_at[2];
    std::cout << "36 ticks took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(between).count() << " ms\n";
    EXPECT_GE(between, 35 * 54925us - 60ms);
}

}  // namespace
}  // namespace bklink::dostest
