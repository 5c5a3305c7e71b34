/*
 * Forks and runs one child process, then collects its status, CPU time and end time without
 * blocking. start registers the pid with set_command_pid, which lets fail kill the child; reap
 * clears it once the child is collected, and from then on signal sends nothing.
 */
#include "tools/bk0010sim/command.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/bk0010sim/signals.hpp"

namespace bk0010sim {

void Command::start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, int stdin_fd,
                    std::int64_t now_ns) {
    started_ns_ = now_ns;
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork", errno);
    }
    if (pid_ > 0) {
        set_command_pid(pid_);
        return;
    }
    // An ignored signal and a blocked mask both survive exec, so the child resets them before it
    // runs the command.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const std::string& e : environment) {
        const std::size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (::dup2(stdin_fd, STDIN_FILENO) < 0) {
        std::perror("bk0010sim: dup2");
        ::_exit(EXIT_NOT_STARTED);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails; _exit then skips the exit handlers and stdio buffers copied
    // from the parent.
    std::fprintf(stderr, "bk0010sim: cannot start %s: %s\n", args[0], std::strerror(errno));
    ::_exit(EXIT_NOT_STARTED);
}

bool Command::reap(std::int64_t now_ns) {
    if (exited_ || pid_ <= 0) {
        return exited_;
    }
    int wstatus = 0;
    rusage usage{};
    // With WNOHANG, wait4 returns 0 while the child still runs, and the state stays untouched.
    if (::wait4(pid_, &wstatus, WNOHANG, &usage) != pid_) {
        return false;
    }
    exited_ = true;
    exited_ns_ = now_ns;
    // Once reaped, the pid may be reused, so a later fail must not kill it.
    set_command_pid(0);
    cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(wstatus)) {
        status_ = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        status_ = EXIT_SIGNAL_BASE + WTERMSIG(wstatus);
        killed_by_ = WTERMSIG(wstatus);
    }
    return true;
}

void Command::signal(int signal_number) const {
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, signal_number);
    }
}

}  // namespace bk0010sim
