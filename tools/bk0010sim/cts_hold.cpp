#include "tools/bk0010sim/cts_hold.hpp"

#include <string>

#include "tools/bk0010sim/failure.hpp"

namespace bk0010sim {

void CtsHold::set(PeerLine& line, bool on) {
    // A line that DOSBox has just closed takes nothing more, and needs
    // nothing more.
    if (const int e = line.set_cts(on); e != 0 && line.open()) {
        fail("cannot set CTS", e);
    }
    off_ = !on;
}

void CtsHold::line_up(PeerLine& line, std::int64_t now_ns) {
    if (!line.modem_lines()) {
        return;
    }
    // Straight to off where it starts off: DOSBox takes one line change a
    // millisecond, and CTS must not be seen on in between.
    const bool off_from_start = options_.off_after && *options_.off_after == 0;
    set(line, !off_from_start);
    if (off_from_start) {
        off_at_ = 0;
        on_again_ns_ = options_.off_ns != 0 ? now_ns + options_.off_ns : 0;
    }
}

void CtsHold::step(PeerLine& line, std::size_t count, std::int64_t now_ns, Wait& wait) {
    if (!line.modem_lines() || !line.open()) {
        return;
    }
    if (!off_at_ && options_.off_after && count >= *options_.off_after) {
        off_at_ = count;
        set(line, false);
        on_again_ns_ = options_.off_ns != 0 ? now_ns + options_.off_ns : 0;
    }
    if (off_ && on_again_ns_ != 0) {
        if (now_ns >= on_again_ns_) {
            set(line, true);
        } else {
            wait.until(on_again_ns_);
        }
    }
}

void CtsHold::byte_came() {
    bytes_while_off_ += off_ ? 1 : 0;
}

std::size_t CtsHold::bytes_to_off(std::size_t count) const {
    if (off_at_ || !options_.off_after || *options_.off_after <= count) {
        return SIZE_MAX;
    }
    return *options_.off_after - count;
}

void CtsHold::report(Report& report) const {
    report.add("cts_off_at", off_at_ ? std::to_string(*off_at_) : "none");
    report.add("bytes_while_cts_off", bytes_while_off_);
}

}  // namespace bk0010sim
