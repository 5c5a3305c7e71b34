/*
 * Turns signals into bytes on a non-blocking pipe, so that a loop polling its read end wakes for
 * them, and passes some of them on to one process. The handler shares that process's pid and the
 * pipe's write end with the functions here through two globals.
 */
#include "tools/bk0010sim/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "tools/bk0010sim/failure.hpp"

namespace bk0010sim {

namespace {

volatile std::sig_atomic_t g_command_pid = 0;
int g_wake_write_fd = -1;

void on_signal(int sig, siginfo_t* info, void* /*context*/) {
    const int saved = errno;
    // On Linux si_code is 0 or less when a process sent the signal (SI_USER is 0, SI_QUEUE is -1)
    // and above 0 when the kernel raised it. A pid of 0 must not reach kill(), which would then
    // signal the tool's whole process group.
    if (sig != SIGCHLD && info != nullptr && info->si_code <= 0 && g_command_pid > 0) {
        ::kill(static_cast<pid_t>(g_command_pid), sig);
    }
    const char note = 1;
    // A full pipe makes this write fail at once instead of blocking the handler; nothing is lost,
    // as the bytes already there wake the loop.
    [[maybe_unused]] const ssize_t n = ::write(g_wake_write_fd, &note, 1);
    errno = saved;
}

}  // namespace

int install_signal_wakeup() {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe", errno);
    }
    g_wake_write_fd = wake[1];
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            fail("sigaction", errno);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    return wake[0];
}

void drain_wakeup(int wake_fd) {
    char buf[64];
    while (::read(wake_fd, buf, sizeof buf) > 0) {
    }
}

void set_command_pid(pid_t pid) {
    g_command_pid = static_cast<std::sig_atomic_t>(pid);
}

pid_t command_pid() {
    return static_cast<pid_t>(g_command_pid);
}

}  // namespace bk0010sim
