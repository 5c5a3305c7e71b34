// One run of bk0010sim: the line, the command, the BK-0010's side of the
// transfer and the actions, driven by one loop until the command has ended
// and the line is quiet; then the report.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "tools/bk0010sim/actions.hpp"
#include "tools/bk0010sim/command.hpp"
#include "tools/bk0010sim/input_feeder.hpp"
#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/pacing.hpp"
#include "tools/bk0010sim/side.hpp"
#include "tools/bk0010sim/transport.hpp"

namespace bk0010sim {

class Session {
  public:
    explicit Session(Options options);
    // Runs the command to its end; returns its status (EXIT_SIGNAL_BASE +
    // n after signal n).  Fails the tool on a fault of its own.
    int run();

  private:
    void loop();
    // Hang-up and signal, once their count is reached; true when the side
    // must not step now (it waits for the program to take what it has, or
    // the line has gone).
    bool run_actions(PeerLine& line, std::int64_t now_ns, Wait& wait);
    bool may_start();
    bool finished();
    void wait_events(std::int64_t now_ns, const Wait& wait);
    void reap();
    void report();

    Options options_;
    LinePacer pacer_;
    std::FILE* saved_ = nullptr;  // receiving: the file that gets the stream
    std::unique_ptr<Side> side_;
    std::unique_ptr<Transport> transport_;
    Actions actions_;
    Command command_;
    std::optional<InputFeeder> input_;
    int wake_fd_ = -1;
    bool timed_out_ = false;
    std::size_t bytes_at_exit_ = 0;  // the side's count as the command's end was seen
};

}  // namespace bk0010sim
