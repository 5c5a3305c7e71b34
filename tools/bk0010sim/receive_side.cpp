#include "tools/bk0010sim/receive_side.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "tools/bk0010sim/failure.hpp"

namespace bk0010sim {

ReceiveSide::ReceiveSide(const Options& options, LinePacer& pacer, std::FILE* save)
    : options_(options), pacer_(pacer), save_(save), cts_(options.cts) {
    // Without the sync byte nothing is answered.
    script_.sync_answer = options_.sync.expected ? options_.sync.answer : std::nullopt;
}

void ReceiveSide::line_up(PeerLine& line, std::int64_t now_ns) {
    cts_.line_up(line, now_ns);
}

std::size_t ReceiveSide::bytes_to_next_event() const {
    if (options_.sync.expected && count() == 0) {
        return 1;
    }
    return cts_.bytes_to_off(count());
}

void ReceiveSide::answer(PeerLine& line) {
    if (!answer_due_ || (line.modem_lines() && !line.rts())) {
        return;
    }
    std::size_t sent = 0;
    answered_ = line.send(&*answer_due_, 1, sent) == 0 && sent == 1;
    answer_due_.reset();
}

void ReceiveSide::step(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) {
    answer(line);
    cts_.step(line, count(), now_ns, wait);
    // Once the stream is complete, whatever else comes is only counted.
    const std::size_t due =
        stream_.complete() || line.paced() ? SIZE_MAX : pacer_.bytes_due(now_ns, line.rate_bps());
    if (due == 0) {
        wait.until(pacer_.free_at_ns());
        return;
    }
    LineEvent events[4096];
    const std::size_t want = std::min({due, limit, bytes_to_next_event(), std::size(events)});
    std::size_t n = 0;
    if (const int e = line.receive(events, want, n); e != 0) {
        fail("reading the line", e);
    }
    if (n == 0) {
        // The line has nothing now: it idles until the next byte comes.
        pacer_.idle_until(now_ns);
        found_empty_ns_ = now_ns;
        wait.line_events = POLLIN;
        return;
    }
    const auto data = static_cast<std::size_t>(std::count_if(
        events, events + n, [](const LineEvent& e) { return e.kind == LineEvent::Kind::data; }));
    if (data > 0) {
        pacer_.took(data, line.rate_bps());
        crossings_.crossed(now_ns, line.rate_bps(), pacer_.rate_bps(line.rate_bps()));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (events[i].kind == LineEvent::Kind::data) {
            take(events[i].value, now_ns);
        } else {
            modem_.note(events[i].value, now_ns);
        }
    }
    wait.until(now_ns);
}

void ReceiveSide::take(std::uint8_t byte, std::int64_t now_ns) {
    cts_.byte_came();
    const std::optional<std::uint8_t> reply = script_.take(byte);
    if (options_.sync.expected && count() == 1) {
        answer_due_ = reply;
        return;
    }
    if (stream_.stream_bytes() == 0) {
        // The transfer's time is the stream's: the sync exchange waits on
        // the command's answer timing, not on the line.
        crossings_.first_ns = now_ns;
    }
    if (stream_.take(byte) && std::fputc(byte, save_) == EOF) {
        fail("cannot write " + options_.file, errno);
    }
}

bool ReceiveSide::drained(std::int64_t exited_ns, bool action_pending) const {
    // Bytes the command wrote before it ended are still taken at the line
    // rate; the run ends when the line has stayed empty a while.
    return !action_pending && found_empty_ns_ >= std::max(exited_ns + DRAIN_NS, crossings_.last_ns);
}

void ReceiveSide::report(Report& report) const {
    const bool synced = options_.sync.expected && count() > 0;
    report.add("sync", synced ? octal(script_.received[0]) : "none");
    report.add("answer", answered_ ? octal(*options_.sync.answer) : "none");
    add_header(report, stream_.header());
    report.add("bytes", count());
    report.add("stream_bytes", stream_.stream_bytes());
    report.add_yes_no("complete", stream_.complete());
    report.add("extra_bytes", stream_.extra_bytes());
    report.add("saved", options_.file);
    if (options_.line.nullmodem) {
        cts_.report(report);
        modem_.report(report);
    }
}

void ReceiveSide::report_span(Report& report, const Command& /*command*/) const {
    // The stream's bytes after the first, from the first to the last.
    if (stream_.stream_bytes() >= 2 && crossings_.last_ns > crossings_.first_ns) {
        add_span(report,
                 {stream_.stream_bytes() + stream_.extra_bytes() - 1, crossings_.first_ns,
                  crossings_.last_ns},
                 options_.line.paced ? crossings_.pace_at_first : 0);
    }
}

}  // namespace bk0010sim
