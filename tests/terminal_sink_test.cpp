// The progress line on a terminal: redrawn at most 30 times a second, the
// last count always shown, every other message as written; redirected,
// every byte as written.
#include "terminal_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bklink {
namespace {

// The count lines of a transfer as the programs print them.
std::string count_line(int left) {
    return std::string(octal16(left).view()) + "  \r";
}

struct Drawn {
    std::int64_t us;
    std::string text;
};

// The pacer run on a simulated clock: each print at its time, and a drawer
// that releases a held redraw as soon as it is due.
class PacedRun {
  public:
    void print(std::int64_t at_us, const std::string& chunk) {
        release_until(at_us);
        std::string now;
        pacer_.offer(chunk, at_us, now);
        record(at_us, now);
    }
    void end(std::int64_t at_us) {
        release_until(at_us);
        std::string held;
        pacer_.release(held);
        record(at_us, held);
    }
    std::vector<Drawn> drawn;

  private:
    void release_until(std::int64_t us) {
        for (std::int64_t due = pacer_.due_us(); due >= 0 && due <= us; due = pacer_.due_us()) {
            std::string held;
            pacer_.release_due(due, held);
            record(due, held);
        }
    }
    void record(std::int64_t us, const std::string& text) {
        if (!text.empty()) {
            drawn.push_back({us, text});
        }
    }
    RedrawPacer pacer_;
};

// recvel at 8862 bit/s: a count every 1.13 ms.
TEST(RedrawPacer, AtMost30RedrawsASecondAndTheLastCountDrawn) {
    PacedRun run;
    constexpr int BYTES = 2000;  // 2.26 s
    constexpr std::int64_t BYTE_US = 1128;
    for (int k = 0; k < BYTES; ++k) {
        run.print(k * BYTE_US, count_line(BYTES - k));
    }
    run.end(BYTES * BYTE_US);
    ASSERT_FALSE(run.drawn.empty());
    EXPECT_EQ(run.drawn.front().text, count_line(BYTES));  // the first one at once
    EXPECT_EQ(run.drawn.back().text, count_line(1));
    // The last one comes at the end, whenever that is.
    for (std::size_t i = 1; i + 1 < run.drawn.size(); ++i) {
        EXPECT_GE(run.drawn[i].us - run.drawn[i - 1].us, RedrawPacer::INTERVAL_US) << i;
    }
    const double seconds = static_cast<double>(BYTES * BYTE_US) / 1e6;
    // One at the start, one at the end, 30 a second between.
    EXPECT_LE(static_cast<double>(run.drawn.size()), 30 * seconds + 2);
    EXPECT_GE(static_cast<double>(run.drawn.size()), 29 * seconds - 1);  // and not far fewer
}

// A count held when the line stops is drawn when its time comes, not when
// the next byte does.
TEST(RedrawPacer, ACountHeldWhenTheLineStopsIsDrawnInTime) {
    PacedRun run;
    run.print(0, count_line(3));
    run.print(1000, count_line(2));
    run.print(60'000'000, count_line(1));  // a minute later
    ASSERT_EQ(run.drawn.size(), 3U);
    EXPECT_EQ(run.drawn[1].text, count_line(2));
    EXPECT_EQ(run.drawn[1].us, RedrawPacer::INTERVAL_US);
    EXPECT_EQ(run.drawn[2].us, 60'000'000);
}

// Messages are never held: the count held goes out before them, so the
// screen reads as it would with every count, and the count after a message
// comes at once on its line.
TEST(RedrawPacer, MessagesGoAtOnceAfterTheCountHeld) {
    PacedRun run;
    const std::string timeout = "\nвремя приема прошло\n";
    run.print(0, count_line(10));
    run.print(1000, count_line(7));
    run.print(2000, timeout);
    run.print(3000, count_line(6));
    run.print(4000, "\nsumm=10\n");
    run.end(5000);
    ASSERT_EQ(run.drawn.size(), 4U);
    EXPECT_EQ(run.drawn[0].text, count_line(10));
    EXPECT_EQ(run.drawn[1].text, count_line(7) + timeout);
    EXPECT_EQ(run.drawn[1].us, 2000);
    EXPECT_EQ(run.drawn[2].text, count_line(6));
    EXPECT_EQ(run.drawn[2].us, 3000);
    EXPECT_EQ(run.drawn[3].text, "\nsumm=10\n");
    // A line that ends in CR but holds a line end is a message too, and so
    // is one without a CR at the end.
    EXPECT_TRUE(RedrawPacer::is_redraw("17   \r"));
    EXPECT_FALSE(RedrawPacer::is_redraw("\nПередан байт 0125n"));
    EXPECT_FALSE(RedrawPacer::is_redraw("\n17\r"));
    EXPECT_FALSE(RedrawPacer::is_redraw(""));
}

// Standard output itself, as written by the sink's threads.
class Screen : public ByteSink {
  public:
    void write(const char* data, std::size_t size) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, size);
        ++writes_;
    }
    std::pair<std::string, int> seen() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {text_, writes_};
    }

  private:
    std::mutex mutex_;
    std::string text_;
    int writes_ = 0;
};

class HostClock : public MicrosecondClock {
  public:
    std::int64_t now_us() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

TEST(TerminalSink, RedirectedEveryWriteGoesThroughAsItIs) {
    Screen file;
    HostClock clock;
    {
        TerminalSink sink(file, clock, false);
        for (int left = 300; left > 0; --left) {
            const std::string line = count_line(left);
            sink.write(line.data(), line.size());
        }
    }
    std::string expected;
    for (int left = 300; left > 0; --left) {
        expected += count_line(left);
    }
    EXPECT_EQ(file.seen(), std::make_pair(expected, 300));
}

// On the host's clock: the count held is drawn by the sink's own thread
// while the program waits (within a second here, 1/30 s as a rule), and
// at the end whatever its time.
TEST(TerminalSink, OnATerminalTheCountHeldIsDrawnWhileTheProgramWaitsAndAtTheEnd) {
    Screen terminal;
    HostClock clock;
    {
        TerminalSink sink(terminal, clock, true);
        const std::string first = count_line(2);
        const std::string second = count_line(1);
        sink.write(first.data(), first.size());
        sink.write(second.data(), second.size());
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (terminal.seen().first != first + second &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(terminal.seen().first, first + second);
    }
    Screen ended;
    {
        TerminalSink sink(ended, clock, true);
        for (int left = 5; left > 0; --left) {
            const std::string line = count_line(left);
            sink.write(line.data(), line.size());
        }
    }
    const auto [text, writes] = ended.seen();
    EXPECT_EQ(text.substr(text.size() - count_line(1).size()), count_line(1));
    EXPECT_LT(writes, 5);
}

}  // namespace
}  // namespace bklink
