// Signals to the tool, as wake-ups of its loop.
//
// Each signal writes a byte into a pipe whose read end the loop polls.  A
// signal that a user sent to the tool (kill, a CTest time-out) is passed on
// to the command; a Ctrl-C from the terminal is not: the command is in the
// same process group and has had it already.
#pragma once

#include <sys/types.h>

namespace bk0010sim {

// Makes the pipe and handles SIGCHLD, SIGINT, SIGTERM and SIGHUP; ignores
// SIGPIPE, so that a command that ends early cannot take the tool with it.
// Returns the pipe's read end.  Fails the tool when it cannot.
int install_signal_wakeup();
// Empties the pipe after a wake-up.
void drain_wakeup(int wake_fd);

// The command's process, which signals are passed on to (0: none runs).
void set_command_pid(pid_t pid);
pid_t command_pid();

}  // namespace bk0010sim
