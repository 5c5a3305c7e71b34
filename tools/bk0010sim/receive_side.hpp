// The BK-0010 taking a file from sendel (--receive).
//
// The sync byte, when the stream starts with one, is answered as
// bklink::sim::ReceiveScript answers it (the in-process tests' BK-0010
// does the same): at once on a pty, once RTS is on where the line carries
// it.  The header and the data go to the file; what comes after the stream
// is only counted, and taken as fast as it comes.  On a pty the bytes are
// taken at the line's rate; DOSBox paces the nullmodem itself.
#pragma once

#include <cstdio>
#include <optional>

#include "sim_bk.hpp"
#include "tools/bk0010sim/cts_hold.hpp"
#include "tools/bk0010sim/modem_watch.hpp"
#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/pacing.hpp"
#include "tools/bk0010sim/side.hpp"
#include "tools/bk0010sim/stream.hpp"

namespace bk0010sim {

class ReceiveSide final : public Side {
  public:
    // Saves into `save`, which stays the caller's.
    ReceiveSide(const Options& options, LinePacer& pacer, std::FILE* save);

    void line_up(PeerLine& line, std::int64_t now_ns) override;
    void step(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) override;
    std::size_t count() const override { return script_.received.size(); }
    bool drained(std::int64_t exited_ns, bool action_pending) const override;
    const Crossings& crossings() const override { return crossings_; }
    void report(Report& report) const override;
    void report_span(Report& report, const Command& command) const override;

    bool complete() const { return stream_.complete(); }

  private:
    void answer(PeerLine& line);
    void take(std::uint8_t byte, std::int64_t now_ns);
    std::size_t bytes_to_next_event() const;

    const Options& options_;
    LinePacer& pacer_;
    std::FILE* save_;
    bklink::sim::ReceiveScript script_;
    std::optional<std::uint8_t> answer_due_;  // waits for RTS
    bool answered_ = false;
    IncomingStream stream_;
    CtsHold cts_;
    ModemWatch modem_;
    Crossings crossings_;
    std::int64_t found_empty_ns_ = 0;  // when a read last found the line empty
};

}  // namespace bk0010sim
