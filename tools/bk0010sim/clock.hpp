// The tool's time: the steady clock, in nanoseconds.  Everything that keeps
// time takes it as an argument, so that its tests can run on a made-up one.
#pragma once

#include <chrono>
#include <cstdint>

namespace bk0010sim {

constexpr std::int64_t NS_PER_MS = 1'000'000;
constexpr std::int64_t NS_PER_S = 1'000'000'000;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace bk0010sim
