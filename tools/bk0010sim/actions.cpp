/*
 * The caller asks bytes_to_next how far it may go, tests due as the count grows, and lets run act
 * and record what report prints later. Each test uses >=, so a count that overshoots its mark
 * still triggers the action.
 */
#include "tools/bk0010sim/actions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace bk0010sim {

std::size_t Actions::bytes_to_next(std::size_t count) const {
    std::size_t limit = SIZE_MAX;
    auto at = [&](const std::optional<std::size_t>& n) {
        // A mark already reached sets no limit. With the signal at 4 and the hang-up at 10, count
        // 3 gives 1, count 4 gives 6, and count 10 gives SIZE_MAX.
        if (n && *n > count) {
            limit = std::min(limit, *n - count);
        }
    };
    at(options_.hangup_after);
    if (!signal_sent_) {
        at(options_.signal_after);
    }
    return limit;
}

bool Actions::hangup_due(std::size_t count, const PeerLine& line) const {
    return options_.hangup_after && count >= *options_.hangup_after && line.open();
}

bool Actions::signal_due(std::size_t count, const Command& command) const {
    return options_.signal_after && count >= *options_.signal_after && !signal_sent_ &&
           !command.exited();
}

bool Actions::due(std::size_t count, const PeerLine& line, const Command& command) const {
    return hangup_due(count, line) || signal_due(count, command);
}

void Actions::run(std::size_t count, PeerLine& line, const Command& command, std::int64_t now_ns) {
    if (signal_due(count, command)) {
        // Once set, this keeps signal_due false, so later calls do not signal again.
        signal_sent_ = true;
        command.signal(options_.signal_number);
    }
    if (hangup_due(count, line)) {
        line.hang_up();
        line_closed_ = true;
        closed_ns_ = now_ns;
    }
}

void Actions::report(Report& report, const Command& command) const {
    report.add_yes_no("line_closed", line_closed_);
    if (line_closed_) {
        report.add("hangup_seconds", static_cast<double>(closed_ns_ - command.started_ns()) / 1e9);
    }
    report.add("signal_sent", signal_sent_ ? std::to_string(options_.signal_number) : "none");
}

}  // namespace bk0010sim
