// The command that bk0010sim runs: sendel or recvel on the pty, or what
// starts DOSBox on the nullmodem.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bk0010sim/failure.hpp"

namespace bk0010sim {

class Command {
  public:
    // Starts `argv` with `environment` (NAME=VALUE) added to the tool's
    // own, and its standard input from `stdin_fd`; nothing of the tool's
    // signal set-up goes with it.  A command that cannot be started ends
    // with EXIT_NOT_STARTED.  Fails the tool when it cannot fork.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               int stdin_fd, std::int64_t now_ns);
    // Takes its status, without waiting, if it has ended; whether it has.
    bool reap(std::int64_t now_ns);
    bool exited() const { return exited_; }
    // Sends it `signal_number`, unless it has ended.
    void signal(int signal_number) const;

    // The exit status; 128 + n after signal n; EXIT_TOOL while it runs.
    int status() const { return status_; }
    int killed_by() const { return killed_by_; }  // the signal that ended it, or 0
    double cpu_seconds() const { return cpu_seconds_; }
    std::int64_t started_ns() const { return started_ns_; }
    std::int64_t exited_ns() const { return exited_ns_; }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = EXIT_TOOL;
    int killed_by_ = 0;
    double cpu_seconds_ = 0;
    std::int64_t started_ns_ = 0;
    std::int64_t exited_ns_ = 0;
};

}  // namespace bk0010sim
