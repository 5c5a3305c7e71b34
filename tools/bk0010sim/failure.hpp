// bk0010sim's own exit statuses, and how it ends when it cannot go on.
#pragma once

#include <string>

namespace bk0010sim {

constexpr int EXIT_TOOL = 125;         // the tool itself failed; the command may not have run
constexpr int EXIT_NOT_STARTED = 127;  // the command could not be started
constexpr int EXIT_SIGNAL_BASE = 128;  // the command died of a signal: 128 + its number

// Kills the command if it runs, says on standard error what failed (and
// the system's reason, `error`, unless 0), and exits with EXIT_TOOL.
[[noreturn]] void fail(const std::string& what, int error = 0);

}  // namespace bk0010sim
