// The BIOS tick count as the source of the tick clock.
#pragma once

#include <cstdint>

namespace bklink::dos {

// One reading: ticks since midnight, and whether midnight has passed since
// the reading before.
struct TickReading {
    std::uint32_t ticks_since_midnight;
    bool midnight_passed;
};

// Reads 0040:006C.  Midnight is seen as a count lower than the one before
// (the BIOS starts again from 0), not in the BIOS's midnight flag: DOS's
// clock driver takes that flag to move its date on, so it may be gone
// before a program looks.  The reading at the construction is the first
// one compared against; its own midnight, if any, is not reported.
class BiosTicks {
  public:
    BiosTicks();
    TickReading read();

  private:
    std::uint32_t last_;
};

}  // namespace bklink::dos
