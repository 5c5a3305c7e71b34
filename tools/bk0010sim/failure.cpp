/*
 * Ends the tool on an error, first killing the command whose pid Command::start registered, so
 * that it does not outlive the tool.
 */
#include "tools/bk0010sim/failure.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/bk0010sim/signals.hpp"

namespace bk0010sim {

void fail(const std::string& what, int error) {
    if (const pid_t pid = command_pid(); pid > 0) {
        ::kill(pid, SIGKILL);
    }
    std::fprintf(stderr, "bk0010sim: %s%s%s\n", what.c_str(), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    std::exit(EXIT_TOOL);
}

}  // namespace bk0010sim
