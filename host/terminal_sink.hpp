// Standard output on a terminal: the progress line redrawn at most 30 times
// a second.
//
// Both programs print their count after every byte, a line that ends in a
// bare CR and overwrites the one before: at 8862 bit/s some 800 redraws a
// second, each a write to the terminal and a redraw by its emulator, where
// nobody reads more than a few.  On a terminal a redraw that comes less
// than 1/30 s after the last one drawn is held, and a later one takes its
// place; the one held is drawn when its time comes, before anything else
// is written, and at the end, so that the last count is always on the
// screen and every other message comes as written, in order.  Redirected
// output keeps every line: the programs' output there is byte for byte
// what they print.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console.hpp"
#include "monotonic_ticks.hpp"

namespace bklink {

// Which writes go out when, on a clock that the caller reads.
class RedrawPacer {
  public:
    // The shortest time between two redraws drawn.
    static constexpr std::int64_t INTERVAL_US = 1'000'000 / 30;

    // Whether `chunk` (one print) is a redraw: it ends in a bare CR and
    // holds no line end.
    static bool is_redraw(std::string_view chunk);

    // `chunk` printed at `now_us`: appends to `out` what is to be written
    // now.  A redraw goes now when none was drawn for INTERVAL_US (or since
    // other text), else it is held in place of any held before.  Anything
    // else goes now, after the redraw held.
    void offer(std::string_view chunk, std::int64_t now_us, std::string& out);
    // When the redraw held is to be drawn; -1 when none is held.
    std::int64_t due_us() const { return holding_ ? last_drawn_us_ + INTERVAL_US : -1; }
    // Appends the redraw held to `out` if it is due at `now_us`.
    void release_due(std::int64_t now_us, std::string& out);
    // Appends the redraw held to `out`, due or not.
    void release(std::string& out);

  private:
    std::string held_;
    bool holding_ = false;
    bool drawn_ = false;  // a redraw was drawn last, at last_drawn_us_
    std::int64_t last_drawn_us_ = 0;
};

// A ByteSink in front of standard output.  Paced (a terminal), it passes
// the writes through a RedrawPacer, and a thread of its own draws a held
// redraw when it falls due, so that a count is never left off the screen
// while the program waits on the line; the thread starts with the first
// redraw held.  Unpaced, every write goes straight through.  Written
// through from one thread, as the programs do; `out` and `clock` outlive
// it.  Destroying it writes what it holds.
class TerminalSink : public ByteSink {
  public:
    TerminalSink(ByteSink& out, MicrosecondClock& clock, bool paced);
    ~TerminalSink() override;
    TerminalSink(const TerminalSink&) = delete;
    TerminalSink& operator=(const TerminalSink&) = delete;

    void write(const char* data, std::size_t size) override;

  private:
    void draw_when_due();
    void emit(const std::string& text);

    ByteSink& out_;
    MicrosecondClock& clock_;
    bool paced_;
    std::mutex mutex_;
    std::condition_variable wake_;
    RedrawPacer pacer_;
    bool stopping_ = false;
    bool drawer_idle_ = false;  // the drawer waits to be woken
    std::thread drawer_;
};

}  // namespace bklink
