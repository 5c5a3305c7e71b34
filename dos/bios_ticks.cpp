/*
 * Reports each midnight once: every read stores its count, so the next compares with that.
 */
#include "dos/bios_ticks.hpp"

#include "dos/runtime.hpp"

namespace bklink::dos {

BiosTicks::BiosTicks() : last_(bios_ticks()) {}

BiosReading BiosTicks::read() {
    const std::uint32_t now = bios_ticks();
    const bool midnight = now < last_;
    last_ = now;
    return {now, midnight};
}

}  // namespace bklink::dos
