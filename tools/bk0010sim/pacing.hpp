// Pacing a line that has no rate of its own (a pty): bytes cross it one
// 10-bit frame (8N1) apart at the rate the program set, or at the one
// --pace chose, and never faster however late the tool looks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bk0010sim {

class LinePacer {
  public:
    // `paced` false: no pacing at all (--unpaced).  `pace_bps` 0: the
    // line's own rate.
    LinePacer(bool paced, unsigned long pace_bps) : paced_(paced), pace_bps_(pace_bps) {}

    bool paced() const { return paced_; }
    unsigned long pace_option_bps() const { return pace_bps_; }
    // The rate bytes move at while the line has `line_bps`.
    unsigned long rate_bps(unsigned long line_bps) const {
        return pace_bps_ != 0 ? pace_bps_ : line_bps;
    }
    // The time one byte takes at that rate; 0: no pacing (unpaced, or no
    // rate set yet).
    std::int64_t byte_ns(unsigned long line_bps) const;

    // How many bytes may cross at `now_ns` (SIZE_MAX without pacing): 0
    // before free_at_ns().  A tool that looked late may catch up by
    // CATCH_UP_NS at most, so that the program never sees a burst faster
    // than the line could carry.
    std::size_t bytes_due(std::int64_t now_ns, unsigned long line_bps);
    // Moves the line's clock on by `n` bytes that have crossed.
    void took(std::size_t n, unsigned long line_bps);
    // The line has been idle until `now_ns` (nothing to read, the transfer
    // starts, a pause is over): the next byte may cross at once.
    void idle_until(std::int64_t now_ns);
    void restart_at(std::int64_t now_ns) { free_at_ns_ = now_ns; }
    // When the line can carry its next byte.
    std::int64_t free_at_ns() const { return free_at_ns_; }

    static constexpr std::int64_t BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
    static constexpr std::int64_t CATCH_UP_NS = 1'000'000;

  private:
    bool paced_;
    unsigned long pace_bps_;
    std::int64_t free_at_ns_ = 0;
};

}  // namespace bk0010sim
