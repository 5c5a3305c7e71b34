// A microsecond clock that the test sets or that waits run on, for what the
// host's monotonic clock drives: the tick source, the backends' line time.
#pragma once

#include <cstdint>

#include "monotonic_ticks.hpp"

namespace bklink::testing {

class SetClock : public MicrosecondClock {
  public:
    std::int64_t now_us() override { return us; }
    std::int64_t us = 0;
};

}  // namespace bklink::testing
