// The BIOS tick count as the source of the tick clock.
#pragma once

#include <cstdint>

#include "link/tick_clock.hpp"

namespace bklink::dos {

// Reads 0040:006C.  Midnight is seen as a count lower than the one before
// (the BIOS starts again from 0), not in the BIOS's midnight flag: DOS's
// clock driver takes that flag to move its date on, so it may be gone
// before a program looks.  The reading at the construction is the first
// one compared against; its own midnight, if any, is not reported.
class BiosTicks : public BiosTickSource {
  public:
    BiosTicks();
    BiosReading read() override;

  private:
    std::uint32_t last_;
};

}  // namespace bklink::dos
