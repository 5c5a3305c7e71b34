// What happens once N bytes have gone over the line: the hang-up
// (--hangup-after) and the signal to the command (--signal-after).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/bk0010sim/command.hpp"
#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/peer_line.hpp"
#include "tools/bk0010sim/report.hpp"

namespace bk0010sim {

class Actions {
  public:
    explicit Actions(const ActionOptions& options) : options_(options) {}

    // How many more bytes may cross, from `count`, before the next action.
    std::size_t bytes_to_next(std::size_t count) const;
    // Whether an action's count has been reached and the action is still
    // to do: the line still open for the hang-up, the command still
    // running for the signal.
    bool due(std::size_t count, const PeerLine& line, const Command& command) const;
    // Does what is due at `now_ns`: the signal first, then the hang-up.
    void run(std::size_t count, PeerLine& line, const Command& command, std::int64_t now_ns);
    bool signal_sent() const { return signal_sent_; }

    // line_closed, signal_sent, and when the hang-up came, in seconds from
    // the command's start (hangup_seconds).
    void report(Report& report, const Command& command) const;

  private:
    bool hangup_due(std::size_t count, const PeerLine& line) const;
    bool signal_due(std::size_t count, const Command& command) const;

    ActionOptions options_;
    bool signal_sent_ = false;
    bool line_closed_ = false;
    std::int64_t closed_ns_ = 0;
};

}  // namespace bk0010sim
