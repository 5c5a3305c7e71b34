// The BK-0010 sending a program image to recvel (--send).
//
// What it sends and when is bklink::sim::SendScript, as for the
// in-process tests' BK-0010: the stream, some bytes after an extra delay
// (--pause).  On a pty, which has no modem lines, it starts once the
// program has set the line and read its go-ahead, and then sends at the
// line's rate.  Where the line carries RTS (the nullmodem) it sends one
// byte each time RTS goes on, as recvel asks for it, the pause counted
// from there; from --ignore-rts-from on, it sends without waiting, to make
// an overrun.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim_bk.hpp"
#include "tools/bk0010sim/modem_watch.hpp"
#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/pacing.hpp"
#include "tools/bk0010sim/side.hpp"

namespace bk0010sim {

class SendSide final : public Side {
  public:
    // Sends `stream` (the file's bytes).
    SendSide(const Options& options, LinePacer& pacer, std::vector<std::uint8_t> stream);

    void line_up(PeerLine& line, std::int64_t now_ns) override;
    bool waiting_to_start() const override { return !started_; }
    void start(std::int64_t now_ns) override;
    void stop_sending() override { stopped_ = true; }
    void step(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) override;
    std::size_t count() const override { return script_.sent(); }
    bool settled(PeerLine& line, std::int64_t now_ns) override { return line.delivered(now_ns); }
    bool drained(std::int64_t /*exited_ns*/, bool /*action_pending*/) const override {
        return true;
    }
    const Crossings& crossings() const override { return crossings_; }
    void report(Report& report) const override;
    void report_span(Report& report, const Command& command) const override;

    bool complete() const { return script_.done(); }

  private:
    void step_paced(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait);
    void step_on_rts(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait);
    // Whether the extra delay before the next byte is over (or there is
    // none); it starts at the first call for that byte.
    bool pause_over(std::int64_t now_ns, Wait& wait);
    bool ignoring_rts() const;
    // Counts `n` bytes as sent at `now_ns`.
    void count_sent(const PeerLine& line, std::size_t n, std::int64_t now_ns);

    const Options& options_;
    LinePacer& pacer_;
    bklink::sim::SendScript script_;
    bool started_ = false;
    bool stopped_ = false;
    std::size_t paused_at_ = 0;  // 1 + the byte index whose pause is over
    std::int64_t pause_until_ns_ = 0;
    bool asked_ = false;  // RTS is on, and no byte has gone for it yet
    std::size_t sent_while_rts_down_ = 0;
    std::size_t stray_bytes_ = 0;  // bytes the program sent: recvel sends none
    ModemWatch modem_;
    Crossings crossings_;
};

}  // namespace bk0010sim
