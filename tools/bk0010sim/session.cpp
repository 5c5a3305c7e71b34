// bk0010sim: a simulated BK-0010 at the far end of a pty.
//
// It makes a pty pair, starts a command (sendel or recvel) with BKLINK_COM1
// and BKLINK_COM2 naming the slave, and plays the BK-0010 on the master:
// taking a file from sendel, or sending a program image to recvel.  Bytes
// move at the line rate the command set (a pty has no real rate: the tool
// keeps time itself) or as fast as the pty takes them.  At the end it reports
// what went over the line and exits with the command's status.
//
// A pty has no modem lines: CTS always reads on at the command's end and RTS
// reaches nobody, so the BK-0010's side here is paced by time alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/pty_line.hpp"

namespace bk0010sim {

namespace {

constexpr int EXIT_TOOL = 125;         // the tool itself failed; the command may not have run
constexpr int EXIT_NOT_STARTED = 127;  // the command could not be started
constexpr int EXIT_SIGNAL_BASE = 128;  // the command died of a signal: 128 + its number

constexpr std::int64_t BITS_PER_BYTE = 10;  // 8N1: start bit, 8 data bits, stop bit
constexpr std::int64_t NS_PER_S = 1'000'000'000;
// How often the line's settings and the command's standard input are looked
// at while waiting on them: neither gives an event to poll for.
constexpr std::int64_t LOOK_NS = 2'000'000;
// A late tool may catch up by at most this much, so that the command never
// sees a burst faster than the line could carry.
constexpr std::int64_t CATCH_UP_NS = 1'000'000;
// How long the command's input must stay empty before the tool believes
// the command has taken everything sent (the kernel moves pty data from the
// master to the slave in deferred work, not within the write).
constexpr std::int64_t SETTLE_NS = 100'000'000;
// After the command has ended, how long the tool waits for bytes still on
// their way through the pty.
constexpr std::int64_t DRAIN_NS = 50'000'000;

constexpr std::size_t HEADER_SIZE = 4;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

volatile std::sig_atomic_t g_child_pid = 0;

[[noreturn]] void fail(const std::string& what, int error = 0) {
    if (g_child_pid > 0) {
        ::kill(static_cast<pid_t>(g_child_pid), SIGKILL);
    }
    std::fprintf(stderr, "bk0010sim: %s%s%s\n", what.c_str(), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    std::exit(EXIT_TOOL);
}

const char USAGE[] =
    "usage: bk0010sim (--receive FILE | --send FILE) [options] -- command [args...]\n"
    "\n"
    "Plays a BK-0010 at the far end of a pty and runs the command with BKLINK_COM1\n"
    "and BKLINK_COM2 naming the pty.  Exits with the command's status (128 + signal\n"
    "if it was killed; 125 when the tool fails, 127 when the command cannot start).\n"
    "\n"
    "  --receive FILE    take a file from the command (sendel): FILE gets the stream,\n"
    "                    header and data, without the sync byte\n"
    "  --send FILE       send FILE, a program image (header and data), to the command\n"
    "                    (recvel) once it has set the line and read its go-ahead (the\n"
    "                    second line of its input, or the end of it)\n"
    "  --sync            (receive) the stream starts with the sync byte; answer 0125\n"
    "  --answer BYTE     (receive) as --sync, answering BYTE (0x55, 0125 or 85)\n"
    "  --no-answer       (receive) as --sync, leaving the sync byte unanswered\n"
    "  --unpaced         move bytes as fast as the pty takes them, not at the line rate\n"
    "  --pace BPS        move bytes at BPS bit/s whatever rate the command set (a pty\n"
    "                    carries any: for measuring a program at a rate it cannot set)\n"
    "  --input TEXT      the command's standard input, fed one line at a time; without\n"
    "                    it the tool's own standard input is passed on the same way\n"
    "  --pause N:MS      (send) keep the line idle for MS ms before byte N (from 0)\n"
    "  --hangup-after N  close the line (the pty master) once N bytes have gone over it\n"
    "  --signal-after N[:SIG]\n"
    "                    send SIG (INT, TERM, HUP or a number; INT by default) to the\n"
    "                    command once N bytes have gone over it\n"
    "  --report FILE     write the report (key=value lines) to FILE, not to stderr\n"
    "  --timeout SEC     kill the command if it is still running after SEC seconds\n"
    "\n"
    "Bytes counted for --hangup-after and --signal-after are those the BK-0010 took\n"
    "(receive; the sync byte included) or sent (send); when sending, the tool first\n"
    "waits until the command has read them.\n";

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "bk0010sim: %s\n\n%s", what.c_str(), USAGE);
    std::exit(EXIT_TOOL);
}

enum class Mode { receive, send };

struct Options {
    Mode mode = Mode::receive;
    std::string file;
    bool sync = false;
    std::optional<std::uint8_t> answer;
    bool paced = true;
    unsigned long pace_bps = 0;  // 0: the line's own rate
    std::optional<std::string> input;
    std::map<std::size_t, std::int64_t> pause_ns;  // before stream byte N
    std::optional<std::size_t> hangup_after;
    std::optional<std::size_t> signal_after;
    int signal_number = SIGINT;
    std::string report_path;
    std::int64_t timeout_ns = 0;
    std::vector<std::string> command;
};

unsigned long parse_number(const std::string& text, const std::string& option, int base = 10) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        usage_error(option + ": not a number: " + text);
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') {
        usage_error(option + ": not a number: " + text);
    }
    return v;
}

int parse_signal(const std::string& name) {
    if (name == "INT") {
        return SIGINT;
    }
    if (name == "TERM") {
        return SIGTERM;
    }
    if (name == "HUP") {
        return SIGHUP;
    }
    if (name == "KILL") {
        return SIGKILL;
    }
    return static_cast<int>(parse_number(name, "--signal-after"));
}

Options parse_options(int argc, char** argv) {
    Options opt;
    bool have_mode = false;
    int i = 1;
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc) {
            usage_error(option + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--receive" || a == "--send") {
            if (have_mode) {
                usage_error("only one of --receive and --send");
            }
            have_mode = true;
            opt.mode = a == "--receive" ? Mode::receive : Mode::send;
            opt.file = value(a);
        } else if (a == "--sync") {
            opt.sync = true;
            opt.answer = 0x55;
        } else if (a == "--answer") {
            const unsigned long b = parse_number(value(a), a, 0);
            if (b > 0xFF) {
                usage_error("--answer: not a byte");
            }
            opt.sync = true;
            opt.answer = static_cast<std::uint8_t>(b);
        } else if (a == "--no-answer") {
            opt.sync = true;
            opt.answer.reset();
        } else if (a == "--unpaced") {
            opt.paced = false;
        } else if (a == "--pace") {
            opt.pace_bps = parse_number(value(a), a);
            if (opt.pace_bps == 0) {
                usage_error("--pace: the rate cannot be 0");
            }
        } else if (a == "--input") {
            opt.input = value(a);
        } else if (a == "--pause") {
            const std::string v = value(a);
            const std::size_t colon = v.find(':');
            if (colon == std::string::npos) {
                usage_error("--pause wants N:MS");
            }
            opt.pause_ns[parse_number(v.substr(0, colon), a)] =
                static_cast<std::int64_t>(parse_number(v.substr(colon + 1), a)) * 1'000'000;
        } else if (a == "--hangup-after") {
            opt.hangup_after = parse_number(value(a), a);
        } else if (a == "--signal-after") {
            const std::string v = value(a);
            const std::size_t colon = v.find(':');
            opt.signal_after = parse_number(v.substr(0, colon), a);
            if (colon != std::string::npos) {
                opt.signal_number = parse_signal(v.substr(colon + 1));
            }
        } else if (a == "--report") {
            opt.report_path = value(a);
        } else if (a == "--timeout") {
            opt.timeout_ns = static_cast<std::int64_t>(parse_number(value(a), a)) * NS_PER_S;
        } else if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else {
            usage_error("unknown option " + a);
        }
    }
    if (!have_mode) {
        usage_error("--receive or --send is needed");
    }
    if (opt.sync && opt.mode != Mode::receive) {
        usage_error("--sync, --answer and --no-answer go with --receive");
    }
    for (; i < argc; ++i) {
        opt.command.emplace_back(argv[i]);
    }
    if (opt.command.empty()) {
        usage_error("no command after --");
    }
    return opt;
}

// Signals reach the loop through a pipe; a signal that a user sent to the
// tool (kill, a CTest time-out) is passed on to the command.  A Ctrl-C from
// the terminal is not passed on: the command is in the same process group
// and has had it already.
int g_wake_fd = -1;

void on_signal(int sig, siginfo_t* info, void* /*context*/) {
    const int saved = errno;
    if (sig != SIGCHLD && info != nullptr && info->si_code <= 0 && g_child_pid > 0) {
        ::kill(static_cast<pid_t>(g_child_pid), sig);
    }
    const char note = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &note, 1);
    errno = saved;
}

void install_handlers(int wake_fd) {
    g_wake_fd = wake_fd;
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            fail("sigaction", errno);
        }
    }
    // A command that ends early must not take the tool with it.
    std::signal(SIGPIPE, SIG_IGN);
}

void set_flags(int fd, int fd_flags, int fl_flags) {
    if (fd_flags != 0 && ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | fd_flags) != 0) {
        fail("fcntl", errno);
    }
    if (fl_flags != 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | fl_flags) != 0) {
        fail("fcntl", errno);
    }
}

// Writes all of `size` bytes to a blocking descriptor.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Pty {
    int master = -1;
    int slave = -1;  // held by the tool, so that the line and its settings outlive the command
    std::string slave_path;
};

Pty open_pty() {
    Pty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0) {
        fail("posix_openpt", errno);
    }
    set_flags(p.master, FD_CLOEXEC, O_NONBLOCK);
    if (::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) {
        fail("grantpt/unlockpt", errno);
    }
    const char* name = ::ptsname(p.master);
    if (name == nullptr) {
        fail("ptsname", errno);
    }
    p.slave_path = name;
    p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) {
        fail("cannot open " + p.slave_path, errno);
    }
    if (const int e = make_line_raw_without_rate(p.master); e != 0) {
        fail("cannot set the line raw", e);
    }
    return p;
}

pid_t start_command(const Options& opt, const Pty& pty, int stdin_fd) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork", errno);
    }
    if (pid > 0) {
        return pid;
    }
    // The command: nothing of the tool's signal set-up goes with it.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setenv("BKLINK_COM1", pty.slave_path.c_str(), 1);
    ::setenv("BKLINK_COM2", pty.slave_path.c_str(), 1);
    if (::dup2(stdin_fd, STDIN_FILENO) < 0) {
        std::perror("bk0010sim: dup2");
        ::_exit(EXIT_NOT_STARTED);
    }
    std::vector<char*> args;
    for (const std::string& a : opt.command) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "bk0010sim: cannot start %s: %s\n", args[0], std::strerror(errno));
    ::_exit(EXIT_NOT_STARTED);
}

// Feeds the command's standard input one line at a time: the next line goes
// into the pipe only when the command has read everything before it.  A
// stdio reader takes whatever the pipe holds, so without this the name and
// the go-ahead would be swallowed together and the tool could not tell when
// the user's Enter has been read.
class InputFeeder {
  public:
    InputFeeder(int pipe_fd, std::optional<std::string> script)
        : fd_(pipe_fd), from_stdin_(!script) {
        if (script) {
            pending_ = *script;
        }
    }

    // Whether the tool reads its own standard input now.
    bool wants_stdin() const { return from_stdin_ && fd_ >= 0; }

    void read_stdin() {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            from_stdin_ = false;  // the end of the tool's input is the end of the command's
        }
    }

    // Moves the next line on once the last has been read.
    void step() {
        if (fd_ < 0) {
            return;
        }
        if (in_pipe_) {
            int left = 0;
            if (::ioctl(fd_, FIONREAD, &left) != 0 || left > 0) {
                return;
            }
            in_pipe_ = false;
            lines_read_ += line_in_pipe_ ? 1 : 0;
        }
        std::size_t end = pending_.find('\n');
        line_in_pipe_ = end != std::string::npos;
        end = line_in_pipe_ ? end + 1 : (from_stdin_ ? 0 : pending_.size());
        if (end > 0) {
            if (!write_all(fd_, pending_.data(), end)) {
                close();  // the command has gone: this is no go-ahead
                return;
            }
            pending_.erase(0, end);
            in_pipe_ = true;
        } else if (!from_stdin_) {
            close();
            ended_ = true;
        }
    }

    // Whether the command has read its go-ahead: the second line of its
    // input (after the file name), or the end of its input.
    bool go_ahead_read() const { return lines_read_ >= 2 || ended_; }
    bool waiting() const { return in_pipe_; }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
    bool from_stdin_;
    std::string pending_;
    bool in_pipe_ = false;
    bool line_in_pipe_ = false;
    std::size_t lines_read_ = 0;
    bool ended_ = false;  // all of the input went in, and the pipe is closed
};

std::string octal(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lo", v);
    return buf;
}

class Session {
  public:
    explicit Session(Options opt) : opt_(std::move(opt)) {}

    int run() {
        int wake[2];
        if (::pipe(wake) != 0) {
            fail("pipe", errno);
        }
        set_flags(wake[0], FD_CLOEXEC, O_NONBLOCK);
        set_flags(wake[1], FD_CLOEXEC, O_NONBLOCK);
        wake_fd_ = wake[0];
        install_handlers(wake[1]);

        if (opt_.mode == Mode::send) {
            load_stream();
        } else {
            saved_ = std::fopen(opt_.file.c_str(), "wb");
            if (saved_ == nullptr) {
                fail("cannot create " + opt_.file, errno);
            }
        }
        pty_ = open_pty();
        if (const int e = read_line_rate(pty_.master, rate_now_); e != 0) {
            fail("cannot read the line's rate", e);
        }

        int in[2];
        if (::pipe(in) != 0) {
            fail("pipe", errno);
        }
        set_flags(in[1], FD_CLOEXEC, 0);
        started_ns_ = now_ns();
        pid_ = start_command(opt_, pty_, in[0]);
        g_child_pid = static_cast<std::sig_atomic_t>(pid_);
        ::close(in[0]);
        input_.emplace(in[1], opt_.input);

        loop();

        input_->close();
        if (pty_.master >= 0) {
            look_at_line();
        }
        if (saved_ != nullptr && std::fclose(saved_) != 0) {
            fail("cannot write " + opt_.file, errno);
        }
        report();
        return status_;
    }

  private:
    void load_stream() {
        std::FILE* f = std::fopen(opt_.file.c_str(), "rb");
        if (f == nullptr) {
            fail("cannot open " + opt_.file, errno);
        }
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
            out_.push_back(static_cast<std::uint8_t>(c));
        }
        const bool bad = std::ferror(f) != 0;
        (void)std::fclose(f);  // only read: a failed close loses nothing
        if (bad) {
            fail("cannot read " + opt_.file);
        }
    }

    void loop() {
        for (;;) {
            const std::int64_t now = now_ns();
            // The time limit bounds the whole run: the command is killed,
            // and bytes it left on a slow line are not waited for.
            const bool out_of_time = opt_.timeout_ns > 0 && now - started_ns_ >= opt_.timeout_ns;
            if (out_of_time && !timed_out_) {
                timed_out_ = true;
                if (!exited_) {
                    ::kill(pid_, SIGKILL);
                }
            }
            if (timed_out_ && exited_) {
                return;
            }
            input_->step();
            look_at_line();
            std::int64_t wake_at = now + (input_->waiting() || !line_set_ ? LOOK_NS : NS_PER_S);
            if (opt_.timeout_ns > 0 && !timed_out_) {
                wake_at = std::min(wake_at, started_ns_ + opt_.timeout_ns);
            }
            short master_events = 0;
            if (pty_.master >= 0) {
                if (opt_.mode == Mode::receive) {
                    receive_step(now, wake_at, master_events);
                } else {
                    send_step(now, wake_at, master_events);
                }
            }
            if (exited_ && finished()) {
                return;
            }
            if (exited_ && exited_ns_ + DRAIN_NS > now) {
                wake_at = std::min(wake_at, exited_ns_ + DRAIN_NS);
            }
            wait_events(now, wake_at, master_events);
        }
    }

    // The run is over once the command has ended and nothing more can come
    // over the line.
    bool finished() const {
        if (pty_.master < 0 || opt_.mode == Mode::send) {
            return true;
        }
        // Bytes the command wrote before it ended are still taken at the
        // line rate; the run ends when the line has stayed empty a while.
        return !action_pending() && found_empty_ns_ >= std::max(exited_ns_ + DRAIN_NS, last_ns_);
    }

    void wait_events(std::int64_t now, std::int64_t wake_at, short master_events) {
        pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {pty_.master, master_events, 0}, {-1, 0, 0}};
        if (input_->wants_stdin()) {
            fds[2] = {STDIN_FILENO, POLLIN, 0};
        }
        const std::int64_t wait_ns = std::max<std::int64_t>(0, wake_at - now);
        const timespec ts{static_cast<time_t>(wait_ns / NS_PER_S),
                          static_cast<long>(wait_ns % NS_PER_S)};
        if (master_events == 0) {
            fds[1].fd = -1;
        }
        const int n = ::ppoll(fds, 3, &ts, nullptr);
        if (n < 0 && errno != EINTR) {
            fail("poll", errno);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char buf[64];
            while (::read(wake_fd_, buf, sizeof buf) > 0) {
            }
            reap();
        }
        if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            input_->read_stdin();
        }
    }

    void reap() {
        if (exited_) {
            return;
        }
        int wstatus = 0;
        rusage usage{};
        const pid_t r = ::wait4(pid_, &wstatus, WNOHANG, &usage);
        if (r != pid_) {
            return;
        }
        exited_ = true;
        exited_ns_ = now_ns();
        g_child_pid = 0;
        input_->close();
        cpu_s_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (WIFEXITED(wstatus)) {
            status_ = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            status_ = EXIT_SIGNAL_BASE + WTERMSIG(wstatus);
            killed_by_ = WTERMSIG(wstatus);
        }
    }

    void look_at_line() {
        if (pty_.master < 0) {
            return;
        }
        if (read_line_rate(pty_.master, rate_now_) == 0) {
            line_set_ = line_set_ || rate_now_ != 0;
        }
    }

    // The rate bytes move at: the one the command has set now, unless
    // --pace chose one.
    unsigned long pace_bps() const { return opt_.pace_bps != 0 ? opt_.pace_bps : rate_now_; }

    // The time one byte takes at that rate.
    std::int64_t byte_ns() const {
        const unsigned long rate = pace_bps();
        if (!opt_.paced || rate == 0) {
            return 0;
        }
        return BITS_PER_BYTE * NS_PER_S / static_cast<std::int64_t>(rate);
    }

    // How many bytes the line may carry now, and moves its clock on by them
    // once they have gone (see took()).
    std::size_t bytes_due(std::int64_t now) {
        const std::int64_t b = byte_ns();
        if (b == 0) {
            return SIZE_MAX;
        }
        free_at_ns_ = std::max(free_at_ns_, now - CATCH_UP_NS);
        if (now < free_at_ns_) {
            return 0;
        }
        return static_cast<std::size_t>((now - free_at_ns_) / b + 1);
    }

    void took(std::size_t n, std::int64_t now) {
        if (n == 0) {
            return;
        }
        if (in_count_ == 0 && out_count_ == 0) {
            first_ns_ = now;
            rate_at_first_ = rate_now_;
            pace_at_first_ = pace_bps();
        }
        last_ns_ = now;
        free_at_ns_ += static_cast<std::int64_t>(n) * byte_ns();
    }

    std::size_t count() const { return opt_.mode == Mode::receive ? in_count_ : out_count_; }

    // How many more bytes may cross before the next thing that happens at a
    // byte count: the sync byte, a hang-up, a signal, a pause.
    std::size_t to_next_event() const {
        std::size_t limit = SIZE_MAX;
        const std::size_t c = count();
        auto at = [&](std::optional<std::size_t> n) {
            if (n && *n > c) {
                limit = std::min(limit, *n - c);
            }
        };
        at(opt_.hangup_after);
        if (!signal_sent_) {
            at(opt_.signal_after);
        }
        if (opt_.sync && c == 0) {
            limit = 1;
        }
        if (opt_.mode == Mode::send) {
            const auto p = opt_.pause_ns.upper_bound(c);
            if (p != opt_.pause_ns.end()) {
                limit = std::min(limit, p->first - c);
            }
            limit = std::min(limit, out_.size() - c);
        }
        return limit;
    }

    // An action waits for the line to exist: until the command has set it
    // up, there is nothing to lose.
    bool action_pending() const {
        if (!line_set_) {
            return false;
        }
        return (opt_.hangup_after && count() >= *opt_.hangup_after && pty_.master >= 0) ||
               (opt_.signal_after && count() >= *opt_.signal_after && !signal_sent_ && !exited_);
    }

    // Hang-up and signal, once their byte count is reached.  When sending,
    // they wait until the command has read every byte sent, so that what it
    // stored is exactly what came.
    bool run_actions(std::int64_t now) {
        if (!action_pending()) {
            return false;
        }
        if (opt_.mode == Mode::send) {
            int unread = 0;
            if (::ioctl(pty_.slave, FIONREAD, &unread) != 0 || unread > 0) {
                settled_since_ns_ = 0;
                return true;
            }
            if (settled_since_ns_ == 0) {
                settled_since_ns_ = now;
            }
            if (now - settled_since_ns_ < SETTLE_NS) {
                return true;
            }
        }
        if (opt_.signal_after && count() >= *opt_.signal_after && !signal_sent_ && !exited_) {
            signal_sent_ = true;
            ::kill(pid_, opt_.signal_number);
        }
        if (opt_.hangup_after && count() >= *opt_.hangup_after && pty_.master >= 0) {
            look_at_line();
            ::close(pty_.master);
            ::close(pty_.slave);
            pty_.master = -1;
            pty_.slave = -1;
            line_closed_ = true;
        }
        return pty_.master < 0;
    }

    void receive_step(std::int64_t now, std::int64_t& wake_at, short& events) {
        if (run_actions(now)) {
            wake_at = std::min(wake_at, now + LOOK_NS);
            return;
        }
        // Once the stream is complete, whatever else comes is only counted.
        const bool complete = stream_complete();
        const std::size_t due = complete ? SIZE_MAX : bytes_due(now);
        if (due == 0) {
            wake_at = std::min(wake_at, free_at_ns_);
            return;
        }
        std::uint8_t buf[4096];
        const std::size_t want = std::min({due, to_next_event(), sizeof buf});
        const ssize_t n = ::read(pty_.master, buf, want);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                fail("reading the line", errno);
            }
            // The line has nothing now: it idles until the next byte comes.
            free_at_ns_ = std::max(free_at_ns_, now);
            found_empty_ns_ = now;
            events = POLLIN;
            return;
        }
        const auto got = static_cast<std::size_t>(n);
        took(got, now);
        for (std::size_t i = 0; i < got; ++i) {
            take(buf[i], now);
        }
        wake_at = now;
    }

    bool stream_complete() const {
        return header_.size() == HEADER_SIZE && data_bytes_ == length();
    }

    std::size_t length() const {
        return header_.size() == HEADER_SIZE
                   ? static_cast<std::size_t>(header_[2] | header_[3] << 8)
                   : SIZE_MAX;
    }

    void take(std::uint8_t b, std::int64_t now) {
        ++in_count_;
        if (opt_.sync && in_count_ == 1) {
            sync_ = b;
            run_actions(now);
            if (opt_.answer && pty_.master >= 0) {
                const std::uint8_t a = *opt_.answer;
                if (::write(pty_.master, &a, 1) == 1) {
                    answered_ = true;
                }
            }
            return;
        }
        if (stream_complete()) {
            ++extra_bytes_;
            return;
        }
        if (stream_bytes_ == 0) {
            // The transfer's time is the stream's: the sync exchange waits on
            // the command's answer timing, not on the line.
            first_ns_ = now;
        }
        if (header_.size() < HEADER_SIZE) {
            header_.push_back(b);
        } else {
            ++data_bytes_;
        }
        ++stream_bytes_;
        if (std::fputc(b, saved_) == EOF) {
            fail("cannot write " + opt_.file, errno);
        }
    }

    void send_step(std::int64_t now, std::int64_t& wake_at, short& events) {
        if (!sending_) {
            // The command has set the line and read its go-ahead: it listens.
            if (!line_set_ || !input_->go_ahead_read()) {
                return;
            }
            reap();  // unless it has just ended
            if (exited_) {
                return;
            }
            sending_ = true;
            free_at_ns_ = now;
        }
        if (run_actions(now)) {
            wake_at = std::min(wake_at, now + LOOK_NS);
            return;
        }
        // After the signal the BK-0010 sends nothing more: the command's file
        // then holds exactly what it had read.
        if (exited_ || signal_sent_ || out_count_ >= out_.size()) {
            return;
        }
        if (const auto p = opt_.pause_ns.find(out_count_);
            p != opt_.pause_ns.end() && paused_at_ != out_count_ + 1) {
            if (pause_until_ns_ == 0) {
                pause_until_ns_ = now + p->second;
            }
            if (now < pause_until_ns_) {
                wake_at = std::min(wake_at, pause_until_ns_);
                return;
            }
            paused_at_ = out_count_ + 1;
            pause_until_ns_ = 0;
            free_at_ns_ = now;
        }
        const std::size_t due = bytes_due(now);
        if (due == 0) {
            wake_at = std::min(wake_at, free_at_ns_);
            return;
        }
        const std::size_t want = std::min({due, to_next_event(), std::size_t{4096}});
        const ssize_t n = ::write(pty_.master, out_.data() + out_count_, want);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                fail("writing the line", errno);
            }
            free_at_ns_ = std::max(free_at_ns_, now);
            events = POLLOUT;
            return;
        }
        took(static_cast<std::size_t>(n), now);
        out_count_ += static_cast<std::size_t>(n);
        wake_at = now;
    }

    void report() const {
        std::FILE* f = stderr;
        const char* prefix = "bk0010sim: ";
        if (!opt_.report_path.empty()) {
            f = std::fopen(opt_.report_path.c_str(), "w");
            if (f == nullptr) {
                fail("cannot create " + opt_.report_path, errno);
            }
            prefix = "";
        }
        auto line = [&](const char* key, const std::string& value) {
            std::fprintf(f, "%s%s=%s\n", prefix, key, value.c_str());
        };
        const bool receive = opt_.mode == Mode::receive;
        const std::size_t n = count();
        line("mode", receive ? "receive" : "send");
        line("line", pty_.slave_path);
        line("line_set", line_set_ ? "yes" : "no");
        // The rate the line had when the first byte crossed it, else at the end.
        line("rate", std::to_string(n > 0 ? rate_at_first_ : rate_now_));
        line("rate_at_end", std::to_string(rate_now_));
        line("paced", !opt_.paced          ? "no"
                      : opt_.pace_bps != 0 ? std::to_string(opt_.pace_bps)
                                           : "yes");
        if (receive) {
            line("sync", opt_.sync && in_count_ > 0 ? octal(sync_) : "none");
            line("answer", answered_ ? octal(*opt_.answer) : "none");
        }
        const std::vector<std::uint8_t> header =
            receive ? header_
                    : std::vector<std::uint8_t>(
                          out_.begin(),
                          out_.begin() + static_cast<long>(std::min(HEADER_SIZE, out_count_)));
        if (header.size() == HEADER_SIZE) {
            const auto address = static_cast<unsigned long>(header[0] | header[1] << 8);
            const auto data_length = static_cast<unsigned long>(header[2] | header[3] << 8);
            line("address", std::to_string(address));
            line("address_octal", octal(address));
            line("length", std::to_string(data_length));
            line("length_octal", octal(data_length));
        }
        line("bytes", std::to_string(n));
        if (receive) {
            line("stream_bytes", std::to_string(stream_bytes_));
            line("complete", stream_complete() ? "yes" : "no");
            line("extra_bytes", std::to_string(extra_bytes_));
            line("saved", opt_.file);
        } else {
            line("file_bytes", std::to_string(out_.size()));
            line("complete", out_count_ == out_.size() ? "yes" : "no");
            line("sent", opt_.file);
        }
        line("line_closed", line_closed_ ? "yes" : "no");
        line("signal_sent", signal_sent_ ? std::to_string(opt_.signal_number) : "none");
        // The transfer's time and the bytes it carried in that time, which a
        // line kept busy makes equal to its own rate: receiving, the
        // stream's bytes after the first, from the first to the last;
        // sending, every byte, from the first sent to the command's end (by
        // then it has taken the last).
        const bool to_exit = !receive && out_count_ == out_.size() && exited_ && killed_by_ == 0;
        const std::int64_t end_ns = to_exit ? exited_ns_ : last_ns_;
        if ((receive ? stream_bytes_ >= 2 : to_exit) && end_ns > first_ns_) {
            const std::size_t timed = receive ? stream_bytes_ + extra_bytes_ - 1 : n;
            const double seconds = static_cast<double>(end_ns - first_ns_) / 1e9;
            line("transfer_seconds", std::to_string(seconds));
            line("bytes_per_second", std::to_string(static_cast<double>(timed) / seconds));
            if (opt_.paced && pace_at_first_ > 0) {
                const double ideal = static_cast<double>(timed) * BITS_PER_BYTE /
                                     static_cast<double>(pace_at_first_);
                line("line_fraction", std::to_string(ideal / seconds));
            }
        }
        line("command_seconds",
             std::to_string(static_cast<double>(exited_ns_ - started_ns_) / 1e9));
        line("command_cpu_seconds", std::to_string(cpu_s_));
        line("timed_out", timed_out_ ? "yes" : "no");
        if (killed_by_ != 0) {
            line("killed_by", std::to_string(killed_by_));
        }
        line("status", std::to_string(status_));
        if (f != stderr && std::fclose(f) != 0) {
            fail("cannot write " + opt_.report_path, errno);
        }
    }

    Options opt_;
    Pty pty_;
    int wake_fd_ = -1;
    pid_t pid_ = -1;
    std::optional<InputFeeder> input_;
    std::FILE* saved_ = nullptr;

    unsigned long rate_now_ = 0;  // the line's rate when last looked at
    bool line_set_ = false;
    unsigned long rate_at_first_ = 0;
    unsigned long pace_at_first_ = 0;

    std::int64_t started_ns_ = 0;
    std::int64_t exited_ns_ = 0;
    std::int64_t first_ns_ = 0;
    std::int64_t last_ns_ = 0;
    std::int64_t free_at_ns_ = 0;  // when the line can carry its next byte
    std::int64_t settled_since_ns_ = 0;
    std::int64_t found_empty_ns_ = 0;  // when a read last found the line empty

    // Receiving.
    std::size_t in_count_ = 0;  // bytes taken, the sync byte included
    std::uint8_t sync_ = 0;
    bool answered_ = false;
    std::vector<std::uint8_t> header_;
    std::size_t data_bytes_ = 0;
    std::size_t stream_bytes_ = 0;
    std::size_t extra_bytes_ = 0;

    // Sending.
    std::vector<std::uint8_t> out_;
    std::size_t out_count_ = 0;
    bool sending_ = false;
    std::size_t paused_at_ = 0;  // 1 + the byte index whose pause is over
    std::int64_t pause_until_ns_ = 0;

    bool line_closed_ = false;
    bool signal_sent_ = false;
    bool exited_ = false;
    bool timed_out_ = false;
    int killed_by_ = 0;
    int status_ = EXIT_TOOL;
    double cpu_s_ = 0;
};

}  // namespace

}  // namespace bk0010sim

int main(int argc, char** argv) {
    bk0010sim::Session session(bk0010sim::parse_options(argc, argv));
    return session.run();
}
