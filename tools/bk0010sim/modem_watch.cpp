/*
 * Turns each report of the program's outputs into an RTS edge or none, counts the edges, and hands
 * the totals to the report.
 */
#include "tools/bk0010sim/modem_watch.hpp"

namespace bk0010sim {

ModemWatch::Rts ModemWatch::note(std::uint8_t lines, std::int64_t now_ns) {
    // Latched before the early return below, so a report that leaves RTS alone still records DTR
    // or a break.
    dtr_seen_ = dtr_seen_ || (lines & LINE_DTR) != 0;
    break_seen_ = break_seen_ || (lines & LINE_BREAK) != 0;
    const bool rts_on = (lines & LINE_RTS) != 0;
    if (rts_on == rts_) {
        return Rts::same;
    }
    rts_ = rts_on;
    if (rts_on) {
        ++rises_;
        return Rts::rose;
    }
    ++falls_;
    fell_ns_ = now_ns;
    return Rts::fell;
}

void ModemWatch::report(Report& report) const {
    report.add("rts_rises", rises_);
    report.add("rts_falls", falls_);
    report.add_yes_no("dtr_seen", dtr_seen_);
    report.add_yes_no("break_seen", break_seen_);
}

}  // namespace bk0010sim
