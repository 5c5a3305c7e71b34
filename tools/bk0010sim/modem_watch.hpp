// The program's modem control outputs as the BK-0010 sees them change on
// a line that carries them (the nullmodem), counted for the report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/bk0010sim/peer_line.hpp"
#include "tools/bk0010sim/report.hpp"

namespace bk0010sim {

class ModemWatch {
  public:
    enum class Rts { same, rose, fell };

    // Notes the outputs that a LineEvent of kind `lines` carried, at
    // `now_ns`.  DOSBox reports them as it connects, and may again on a
    // write to MCR that changes nothing: only changes count.
    Rts note(std::uint8_t lines, std::int64_t now_ns);
    bool rts() const { return rts_; }
    std::size_t rts_rises() const { return rises_; }
    // When RTS last fell (0: never).
    std::int64_t rts_fell_ns() const { return fell_ns_; }

    // rts_rises, rts_falls, and whether DTR or a break was ever seen: the
    // programs never raise DTR and send no break.
    void report(Report& report) const;

  private:
    bool rts_ = false;
    std::size_t rises_ = 0;
    std::size_t falls_ = 0;
    std::int64_t fell_ns_ = 0;
    bool dtr_seen_ = false;
    bool break_seen_ = false;
};

}  // namespace bk0010sim
