// CTS as the BK-0010 drives it while it takes a file from sendel over a
// line with modem lines (the nullmodem): on, unless --cts-off-after turns
// it off once that many bytes have come, for --cts-off-ms or for good.
//
// sendel looks at CTS just before it hands each byte over, and a byte once
// handed over goes out whatever CTS does: over DOSBox, which holds the
// program's data up to 12 ms before it sends it, a dozen bytes or so can
// be on their way when CTS goes off.  They are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/peer_line.hpp"
#include "tools/bk0010sim/report.hpp"
#include "tools/bk0010sim/side.hpp"

namespace bk0010sim {

class CtsHold {
  public:
    explicit CtsHold(const CtsOptions& options) : options_(options) {}

    // The line has come up: CTS goes on, or stays off (--cts-off-after 0).
    void line_up(PeerLine& line, std::int64_t now_ns);
    // `count` bytes have come by `now_ns`: CTS goes off or on again when
    // its time has come; `wait` learns when it next will.
    void step(PeerLine& line, std::size_t count, std::int64_t now_ns, Wait& wait);
    // A byte has come (counted when CTS is off).
    void byte_came();
    // How many more bytes may be taken before CTS must go off.
    std::size_t bytes_to_off(std::size_t count) const;

    // cts_off_at: the count at which CTS went off ("none"), and
    // bytes_while_cts_off.
    void report(Report& report) const;

  private:
    void set(PeerLine& line, bool on);

    CtsOptions options_;
    bool off_ = false;
    std::optional<std::size_t> off_at_;  // the count when it went off
    std::int64_t on_again_ns_ = 0;       // 0: not to come on again
    std::size_t bytes_while_off_ = 0;
};

}  // namespace bk0010sim
