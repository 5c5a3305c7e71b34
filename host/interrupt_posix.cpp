// Interruption on POSIX systems: SIGINT, SIGTERM and SIGHUP.
#include "interrupt_posix.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "interrupt.hpp"
#include "platform.hpp"

namespace bklink {

namespace {

// The one piece of state a signal handler may write.  Read through
// pending_interrupt(); nothing else touches it.
volatile std::sig_atomic_t pending_signal = 0;

// How often a wait looks at the note by itself.  poll() returns at once
// with EINTR for a signal that comes while it waits; this bounds the wait
// for one that came just before.
constexpr int NOTE_LOOK_MS = 20;

void note_signal(int signal_number) {
    if (pending_signal == 0) {
        pending_signal = signal_number;
    }
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns EINTR at once
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        // sigaction() fails only for a signal that cannot be caught: these can.
        ::sigaction(signal_number, nullptr, &before);
        // A signal ignored by whoever started us stays ignored, so that
        // `nohup recvel` still outlives its terminal.
        if (before.sa_handler != SIG_IGN) {
            ::sigaction(signal_number, &action, nullptr);
        }
    }
}

bool wait_ready(int fd, short events) {
    for (;;) {
        const bool interrupted = pending_signal != 0;
        pollfd watched{fd, events, 0};
        const int n = ::poll(&watched, 1, interrupted ? 0 : NOTE_LOOK_MS);
        if (n > 0 || (n < 0 && errno != EINTR)) {
            return true;  // ready, or a fault that the next call reports
        }
        if (interrupted) {
            return false;
        }
    }
}

void nap_ms(int duration_ms) {
    if (pending_signal == 0) {
        ::poll(nullptr, 0, duration_ms);  // EINTR is the signal: nothing more to do
    }
}

std::thread start_quiet_thread(std::function<void()> body) {
    sigset_t quiet;
    sigemptyset(&quiet);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&quiet, signal_number);
    }
    // The new thread starts with the mask of the one that made it.
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &quiet, &before);
    struct Restore {
        sigset_t& mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    return std::thread(std::move(body));
}

int pending_interrupt() {
    return pending_signal;
}

}  // namespace bklink
