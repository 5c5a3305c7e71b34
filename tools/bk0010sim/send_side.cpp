#include "tools/bk0010sim/send_side.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "tools/bk0010sim/failure.hpp"
#include "tools/bk0010sim/stream.hpp"

namespace bk0010sim {

SendSide::SendSide(const Options& options, LinePacer& pacer, std::vector<std::uint8_t> stream)
    : options_(options), pacer_(pacer), script_(std::move(stream)) {
    script_.extra_delay_ns = options_.pause_ns;
}

void SendSide::line_up(PeerLine& line, std::int64_t /*now_ns*/) {
    // recvel does not look at CTS; a BK-0010 that can take bytes holds it on.
    if (line.modem_lines()) {
        if (const int e = line.set_cts(true); e != 0 && line.open()) {
            fail("cannot set CTS", e);
        }
    }
}

void SendSide::start(std::int64_t now_ns) {
    started_ = true;
    pacer_.restart_at(now_ns);
}

void SendSide::step(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) {
    if (line.modem_lines()) {
        step_on_rts(line, now_ns, limit, wait);
    } else {
        step_paced(line, now_ns, limit, wait);
    }
}

bool SendSide::pause_over(std::int64_t now_ns, Wait& wait) {
    if (script_.extra_delay_ns.count(script_.sent()) == 0 || paused_at_ == script_.sent() + 1) {
        return true;
    }
    if (pause_until_ns_ == 0) {
        pause_until_ns_ = now_ns + script_.delay_before_next_ns();
    }
    if (now_ns < pause_until_ns_) {
        wait.until(pause_until_ns_);
        return false;
    }
    paused_at_ = script_.sent() + 1;
    pause_until_ns_ = 0;
    pacer_.restart_at(now_ns);
    return true;
}

void SendSide::count_sent(const PeerLine& line, std::size_t n, std::int64_t now_ns) {
    pacer_.took(n, line.rate_bps());
    crossings_.crossed(now_ns, line.rate_bps(), pacer_.rate_bps(line.rate_bps()));
    script_.advance(n);
}

void SendSide::step_paced(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) {
    // After the signal the BK-0010 sends nothing more: the command's file
    // then holds exactly what it had read.
    if (!started_ || stopped_ || script_.done() || !pause_over(now_ns, wait)) {
        return;
    }
    const std::size_t due = pacer_.bytes_due(now_ns, line.rate_bps());
    if (due == 0) {
        wait.until(pacer_.free_at_ns());
        return;
    }
    // Up to the next pause, the end of the stream, or the next action.
    const std::size_t at = script_.sent();
    const auto pause = script_.extra_delay_ns.upper_bound(at);
    const std::size_t to_pause =
        pause != script_.extra_delay_ns.end() ? pause->first - at : SIZE_MAX;
    const std::size_t want =
        std::min({due, limit, to_pause, script_.stream().size() - at, std::size_t{4096}});
    std::size_t n = 0;
    if (const int e = line.send(script_.stream().data() + at, want, n); e != 0) {
        fail("writing the line", e);
    }
    if (n == 0) {
        pacer_.idle_until(now_ns);
        wait.line_events = POLLOUT;
        return;
    }
    count_sent(line, n, now_ns);
    wait.until(now_ns);
}

bool SendSide::ignoring_rts() const {
    return options_.ignore_rts_from && script_.sent() >= *options_.ignore_rts_from;
}

void SendSide::step_on_rts(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) {
    wait.line_events = POLLIN;
    LineEvent events[256];
    std::size_t n = 0;
    if (const int e = line.receive(events, std::size(events), n); e != 0) {
        fail("reading the line", e);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (events[i].kind == LineEvent::Kind::data) {
            ++stray_bytes_;
        } else if (const ModemWatch::Rts r = modem_.note(events[i].value, now_ns);
                   r != ModemWatch::Rts::same) {
            asked_ = r == ModemWatch::Rts::rose;
        }
    }
    if (n > 0) {
        wait.until(now_ns);  // more may wait in the socket
    }
    if (!started_ || stopped_ || script_.done() || !line.open()) {
        return;
    }
    std::size_t want = 0;
    if (ignoring_rts()) {
        // As soon as RTS has fallen after the byte before (at once for the
        // first): the rest of the stream, while the program does not ask.
        if (script_.sent() == 0 || !modem_.rts()) {
            want = script_.stream().size() - script_.sent();
        }
    } else if (asked_) {
        want = 1;
    }
    want = std::min(want, limit);
    if (want == 0 || !pause_over(now_ns, wait)) {
        return;
    }
    std::size_t done = 0;
    if (const int e = line.send(script_.stream().data() + script_.sent(), want, done);
        e != 0 && line.open()) {
        fail("writing the line", e);
    }
    if (done == 0) {
        return;  // DOSBox has gone
    }
    sent_while_rts_down_ += modem_.rts() ? 0 : done;
    asked_ = false;
    count_sent(line, done, now_ns);
    wait.until(now_ns);
}

void SendSide::report(Report& report) const {
    // The header as far as it has gone.
    const auto& stream = script_.stream();
    add_header(report, std::vector<std::uint8_t>(
                           stream.begin(),
                           stream.begin() + static_cast<long>(std::min(HEADER_SIZE, count()))));
    report.add("bytes", count());
    report.add("file_bytes", script_.stream().size());
    report.add_yes_no("complete", script_.done());
    report.add("sent", options_.file);
    if (options_.line.nullmodem) {
        report.add("sent_while_rts_down", sent_while_rts_down_);
        report.add("stray_bytes", stray_bytes_);
        modem_.report(report);
    }
}

void SendSide::report_span(Report& report, const Command& command) const {
    // Every byte, from the first sent to the moment the program had taken
    // the last: on a pty the command's end, on the nullmodem its RTS going
    // off after the last byte.
    if (!script_.done() || !crossings_.any) {
        return;
    }
    std::int64_t end_ns = 0;
    if (options_.line.nullmodem) {
        end_ns = modem_.rts_fell_ns() > crossings_.last_ns ? modem_.rts_fell_ns() : 0;
    } else if (command.exited() && command.killed_by() == 0) {
        end_ns = command.exited_ns();
    }
    if (end_ns > crossings_.first_ns) {
        add_span(report, {count(), crossings_.first_ns, end_ns},
                 options_.line.paced ? crossings_.pace_at_first : 0);
    }
}

}  // namespace bk0010sim
