/*
 * Keeps a single time, when the line is next free: bytes_due() measures against it and took()
 * moves it on, so each batch that crosses must be reported.
 */
#include "tools/bk0010sim/pacing.hpp"

#include <algorithm>
#include <cstdint>

#include "tools/bk0010sim/clock.hpp"

namespace bk0010sim {

std::int64_t LinePacer::byte_ns(unsigned long line_bps) const {
    const unsigned long rate = rate_bps(line_bps);
    if (!paced_ || rate == 0) {
        return 0;
    }
    return BITS_PER_BYTE * NS_PER_S / static_cast<std::int64_t>(rate);
}

std::size_t LinePacer::bytes_due(std::int64_t now_ns, unsigned long line_bps) {
    const std::int64_t b = byte_ns(line_bps);
    if (b == 0) {
        return SIZE_MAX;
    }
    free_at_ns_ = std::max(free_at_ns_, now_ns - CATCH_UP_NS);
    if (now_ns < free_at_ns_) {
        return 0;
    }
    // The byte due at free_at_ns_ itself is the + 1. At 115200 bit/s a byte takes 86805 ns, so 1
    // ms behind allows 11 + 1 = 12.
    return static_cast<std::size_t>((now_ns - free_at_ns_) / b + 1);
}

void LinePacer::took(std::size_t n, unsigned long line_bps) {
    free_at_ns_ += static_cast<std::int64_t>(n) * byte_ns(line_bps);
}

void LinePacer::idle_until(std::int64_t now_ns) {
    free_at_ns_ = std::max(free_at_ns_, now_ns);
}

}  // namespace bk0010sim
