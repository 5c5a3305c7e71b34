// vm_line: a virtual machine's serial line onto the pty that bk0010sim gives.
//
//   vm_line --console FILE [--lone-bytes DELAYS] [--qmp SOCKET]
//           -- qemu-system-x86_64 ARGS...
//
// QEMU's tty chardev would put the guest's UART on the pty directly, but it
// asks the pty for its modem lines, gets nothing, and shows the guest CTS
// off for good: sendel would never send.  A socket chardev shows CTS on
// (QEMU then stops asking), but carries no line rate.  So the line goes over
// loopback to here, and the rate the guest programs comes from QEMU's trace:
//
// - vm_line listens on two 127.0.0.1 sockets and starts QEMU with "@LINE@"
//   and "@CONSOLE@" in its arguments replaced by "host=127.0.0.1,port=N";
//   QEMU's socket chardevs connect to them.
// - The line's bytes go to the pty named by BKLINK_COM2 and back.
// - Each "serial_update_parameters baudrate=N" that QEMU traces (start it
//   with -trace serial_update_parameters) sets the pty to N bit/s, so that
//   bk0010sim paces the line at the guest's rate and reports it.  The guest
//   console's UART runs at 115200 and is never reprogrammed, and the tests
//   never run the line at 115200: a trace at 115200 is the console's.  On
//   QEMU's FT232 (usb-serial) the same comes as "usb_serial_set_baud ...
//   baud rate N" (-trace usb_serial_set_baud).
// - Each "usb_serial_handle_control" (a USB control request to the FT232)
//   is counted; a console line "@@usb_mark" puts "@@usb_requests N", the
//   count since the mark before, into FILE after it.
// - --lone-bytes: the BK-0010's side of the handshake for recvel on the
//   guest's 16550, which a socket chardev does not carry: a byte goes to
//   the guest only once RTS is on and the byte before has been taken (RTS
//   off again), as the BK-0010 sends.  RTS comes from the UART's MCR writes
//   that QEMU traces (-trace serial_write); for each byte the time from
//   handing it to QEMU to RTS going off, which recvel does as it takes the
//   byte, goes to DELAYS in microseconds, one a line.
// - The console's bytes go to FILE.  Each console line "@@go" reads one line
//   of standard input: a guest says so when its recvel is ready, and that
//   read is bk0010sim's go-ahead to start sending.
// - --qmp: SIGUSR1 (bk0010sim's --signal-after N:USR1, once N bytes have
//   crossed) pulls the guest's USB adapter out, as a user pulls the plug:
//   QEMU's monitor, at the unix socket SOCKET (-qmp unix:SOCKET,server=on,
//   wait=off), gets device_del of the device with the id "bkline"
//   (-device usb-serial,...,id=bkline).  The guest's next "@@status" line
//   is followed in FILE by "@@pulled_ms N": the milliseconds from the pull
//   to that line, the program's end as the guest reports it.
//
// It exits with QEMU's status once QEMU has ended and every byte that QEMU
// sent on the line is on the pty (bk0010sim then takes them at the line
// rate); 125 when it fails itself.
#include <arpa/inet.h>
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int EXIT_TOOL = 125;
constexpr int CONNECT_WAIT_MS = 60'000;  // QEMU connects while it starts up
constexpr std::size_t HOLD_LIMIT = 1 << 16;

[[noreturn]] void fail(const std::string& what, int error = 0) {
    std::fprintf(stderr, "vm_line: %s%s%s\n", what.c_str(), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    std::exit(EXIT_TOOL);
}

int listen_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket", errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (::bind(fd, any, size) != 0 || ::listen(fd, 1) != 0 || ::getsockname(fd, any, &size) != 0) {
        fail("listening on 127.0.0.1", errno);
    }
    port = ntohs(address.sin_port);
    return fd;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

void set_rate(int fd, unsigned long rate_bps) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        fail("reading the pty's settings", errno);
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
    settings.c_ospeed = static_cast<speed_t>(rate_bps);
    settings.c_ispeed = static_cast<speed_t>(rate_bps);
    if (::ioctl(fd, TCSETS2, &settings) != 0) {
        fail("setting the pty's rate", errno);
    }
}

// Moves what `from` has into `held`; false at its end.
bool take(int from, std::string& held) {
    char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n > 0) {
        held.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what `to` takes now of `held`.
void give(int to, std::string& held) {
    const ssize_t n = ::write(to, held.data(), held.size());
    if (n > 0) {
        held.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        fail("writing", errno);
    }
}

// The line rate in a trace line of QEMU's 16550 or FT232; 0 in any other.
unsigned long traced_rate(const std::string& line) {
    struct Event {
        const char* name;
        const char* before_rate;
    };
    for (const Event e : {Event{"serial_update_parameters", "baudrate="},
                          Event{"usb_serial_set_baud", "baud rate "}}) {
        const auto at = line.find(e.name);
        const auto rate = at == std::string::npos ? at : line.find(e.before_rate, at);
        if (rate != std::string::npos) {
            return std::strtoul(line.c_str() + rate + std::strlen(e.before_rate), nullptr, 10);
        }
    }
    return 0;
}

std::int64_t now_us() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// SIGUSR1 writes a byte to this pipe, which the bridge's poll() watches.
int pull_pipe[2] = {-1, -1};

void note_pull(int /*signal_number*/) {
    const char byte = 'p';
    if (::write(pull_pipe[1], &byte, 1) < 0) {
        return;  // a full pipe holds a pull already
    }
}

// Sends `request` (one JSON line) to QEMU's monitor and reads to its reply:
// the line that says "return" or "error" (events may come before it).
std::string qmp_exchange(int fd, const std::string& request) {
    if (!request.empty() &&
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        fail("writing to QEMU's monitor", errno);
    }
    std::string text;
    for (;;) {
        const auto end = text.find('\n');
        if (end != std::string::npos) {
            const std::string line = text.substr(0, end);
            text.erase(0, end + 1);
            if (request.empty() || line.find("\"return\"") != std::string::npos ||
                line.find("\"error\"") != std::string::npos) {
                return line;
            }
            continue;
        }
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            fail("reading QEMU's monitor", n < 0 ? errno : 0);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// device_del of the guest's USB adapter, through QEMU's monitor at `path`.
void pull_adapter(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        fail("a socket for QEMU's monitor", errno);
    }
    path.copy(address.sun_path, path.size());
    const timeval limit{10, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connecting to QEMU's monitor at " + path, errno);
    }
    qmp_exchange(fd, "");  // the greeting
    for (const char* request :
         {"{\"execute\": \"qmp_capabilities\"}\n",
          "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"bkline\"}}\n"}) {
        const std::string reply = qmp_exchange(fd, request);
        if (reply.find("\"return\"") == std::string::npos) {
            fail("QEMU's monitor refused " + std::string(request) + ": " + reply);
        }
    }
    ::close(fd);
}

class Bridge {
  public:
    Bridge(std::FILE* console, int pty, std::FILE* lone_delays, std::string qmp)
        : console_(console), pty_(pty), lone_delays_(lone_delays), qmp_(std::move(qmp)) {}

    int run(std::vector<std::string> command) {
        int line_port = 0;
        int console_port = 0;
        const int line_listener = listen_loopback(line_port);
        const int console_listener = listen_loopback(console_port);
        for (std::string& a : command) {
            replace_all(a, "@LINE@", "host=127.0.0.1,port=" + std::to_string(line_port));
            replace_all(a, "@CONSOLE@", "host=127.0.0.1,port=" + std::to_string(console_port));
        }
        start(command);
        line_ = accept_from(line_listener);
        console_fd_ = accept_from(console_listener);
        loop();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    void start(const std::vector<std::string>& command) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            fail("pipe", errno);
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            fail("fork", errno);
        }
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
                ::dup2(pipe_fds[1], STDERR_FILENO) < 0) {
                ::_exit(EXIT_TOOL);
            }
            std::vector<char*> args;
            for (const std::string& a : command) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "vm_line: cannot start %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        trace_ = pipe_fds[0];
        // Read to its end at each count mark.
        ::fcntl(trace_, F_SETFL, ::fcntl(trace_, F_GETFL) | O_NONBLOCK);
    }

    // The connection of QEMU's chardev, or the end if QEMU ends first.
    int accept_from(int listener) {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {trace_, POLLIN, 0}};
            if (::poll(fds, 2, CONNECT_WAIT_MS) == 0) {
                fail("QEMU did not connect its serial line");
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    fail("accept", errno);
                }
                ::close(listener);
                return fd;
            }
            if (!read_trace()) {
                int status = 0;
                ::waitpid(pid_, &status, 0);
                fail("QEMU ended before it connected its serial line");
            }
        }
    }

    // QEMU's messages: rate changes are applied, everything else is passed on.
    bool read_trace() {
        if (!take(trace_, trace_text_)) {
            return false;
        }
        for (auto end = trace_text_.find('\n'); end != std::string::npos;
             end = trace_text_.find('\n')) {
            const std::string line = trace_text_.substr(0, end + 1);
            trace_text_.erase(0, end + 1);
            if (line.find("usb_serial_handle_control") != std::string::npos) {
                ++usb_requests_;
                continue;
            }
            const std::string mcr = "serial_write write addr 0x04 val 0x";
            if (const auto at = line.find(mcr); at != std::string::npos) {
                rts_changed((std::strtoul(line.c_str() + at + mcr.size(), nullptr, 16) & 0x02) !=
                            0);
                continue;
            }
            if (line.find("serial_write") != std::string::npos) {
                continue;
            }
            const unsigned long rate = traced_rate(line);
            if (rate == 0) {
                std::fputs(line.c_str(), stderr);
                continue;
            }
            if (rate != 115200) {
                set_rate(pty_, rate);
            }
        }
        return true;
    }

    // What QEMU has traced up to now, all of it.
    void drain_trace() {
        for (;;) {
            pollfd p{trace_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !read_trace()) {
                return;
            }
        }
    }

    void rts_changed(bool on) {
        if (lone_delays_ != nullptr && rts_ && !on && outstanding_) {
            std::fprintf(lone_delays_, "%lld\n", static_cast<long long>(now_us() - handed_us_));
            std::fflush(lone_delays_);
            outstanding_ = false;
        }
        rts_ = on;
    }
    // With --lone-bytes: the next byte once the guest waits for it.
    void hand_over() {
        if (lone_delays_ == nullptr || line_ < 0 || !rts_ || outstanding_ || to_line_.empty()) {
            return;
        }
        const ssize_t n = ::write(line_, to_line_.data(), 1);
        if (n == 1) {
            to_line_.erase(0, 1);
            outstanding_ = true;
            handed_us_ = now_us();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail("writing", errno);
        }
    }

    void read_console() {
        std::string got;
        if (!take(console_fd_, got)) {
            ::close(console_fd_);
            console_fd_ = -1;
            return;
        }
        std::fwrite(got.data(), 1, got.size(), console_);
        std::fflush(console_);
        for (const char c : got) {
            if (c != '\n') {
                console_line_ += c;
                continue;
            }
            if (console_line_ == "@@usb_mark" || console_line_ == "@@usb_mark\r") {
                // Every request before the mark has been traced before it.
                drain_trace();
                std::fprintf(console_, "@@usb_requests %lu\n", usb_requests_);
                std::fflush(console_);
                usb_requests_ = 0;
            }
            if (console_line_ == "@@go" || console_line_ == "@@go\r") {
                // bk0010sim has written the line already: this read does not wait.
                std::string go_ahead;
                while (go_ahead.find('\n') == std::string::npos && take(STDIN_FILENO, go_ahead)) {
                }
            }
            if (pulled_us_ != 0 && console_line_.rfind("@@status ", 0) == 0) {
                std::fprintf(console_, "@@pulled_ms %lld\n",
                             static_cast<long long>((now_us() - pulled_us_) / 1000));
                std::fflush(console_);
                pulled_us_ = 0;
            }
            console_line_.clear();
        }
    }

    void loop() {
        bool qemu_running = true;
        while (qemu_running || line_ >= 0 || !to_pty_.empty()) {
            pollfd fds[5] = {{trace_, POLLIN, 0},
                             {console_fd_, POLLIN, 0},
                             {line_, 0, 0},
                             {pty_, 0, 0},
                             {pull_pipe[0], POLLIN, 0}};
            if (line_ >= 0) {
                const bool give_line = !to_line_.empty() && lone_delays_ == nullptr;
                fds[2].events = static_cast<short>((to_pty_.size() < HOLD_LIMIT ? POLLIN : 0) |
                                                   (give_line ? POLLOUT : 0));
            }
            fds[3].events = static_cast<short>((to_line_.size() < HOLD_LIMIT ? POLLIN : 0) |
                                               (to_pty_.empty() ? 0 : POLLOUT));
            if (!qemu_running) {
                fds[0].fd = -1;
            }
            if (::poll(fds, 5, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("poll", errno);
            }
            if ((fds[4].revents & POLLIN) != 0) {
                char byte = 0;
                if (::read(pull_pipe[0], &byte, 1) == 1 && pulled_us_ == 0 && !qmp_.empty()) {
                    pull_adapter(qmp_);
                    pulled_us_ = now_us();
                }
            }
            if (fds[0].revents != 0 && !read_trace()) {
                qemu_running = false;  // its stderr closes as it ends
            }
            if (fds[1].revents != 0) {
                read_console();
            }
            if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !take(line_, to_pty_)) {
                ::close(line_);
                line_ = -1;
                to_line_.clear();
            }
            if ((fds[2].revents & POLLOUT) != 0) {
                give(line_, to_line_);
            }
            if ((fds[3].revents & (POLLHUP | POLLERR)) != 0 ||
                ((fds[3].revents & POLLIN) != 0 && !take(pty_, to_line_))) {
                fail("the pty has gone");
            }
            if ((fds[3].revents & POLLOUT) != 0) {
                give(pty_, to_pty_);
            }
            hand_over();
        }
    }

    std::FILE* console_;
    int pty_;
    std::FILE* lone_delays_;      // --lone-bytes, or nullptr
    std::string qmp_;             // --qmp, or ""
    std::int64_t pulled_us_ = 0;  // when the adapter was pulled, until the guest's next status
    bool rts_ = false;
    bool outstanding_ = false;  // a byte handed over, not yet taken
    std::int64_t handed_us_ = 0;
    unsigned long usb_requests_ = 0;
    pid_t pid_ = -1;
    int trace_ = -1;
    int line_ = -1;
    int console_fd_ = -1;
    std::string trace_text_;
    std::string console_line_;
    std::string to_pty_;
    std::string to_line_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* console_path = nullptr;
    const char* lone = nullptr;
    std::string qmp;
    int first = 1;
    for (; first + 1 < argc && std::strcmp(argv[first], "--") != 0; first += 2) {
        const std::string option = argv[first];
        if (option == "--console") {
            console_path = argv[first + 1];
        } else if (option == "--lone-bytes") {
            lone = argv[first + 1];
        } else if (option == "--qmp") {
            qmp = argv[first + 1];
        } else {
            break;
        }
    }
    if (console_path == nullptr || first + 1 >= argc || std::strcmp(argv[first], "--") != 0) {
        std::fputs(
            "usage: vm_line --console FILE [--lone-bytes DELAYS] [--qmp SOCKET]\n"
            "               -- qemu-system-x86_64 ARGS...\n",
            stderr);
        return EXIT_TOOL;
    }
    if (!qmp.empty()) {
        struct sigaction action {};
        action.sa_handler = note_pull;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::pipe2(pull_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
            ::sigaction(SIGUSR1, &action, nullptr) != 0) {
            fail("setting up the pull", errno);
        }
    }
    const char* line = std::getenv("BKLINK_COM2");
    if (line == nullptr || *line == '\0') {
        fail("BKLINK_COM2 names no pty");
    }
    const int pty = ::open(line, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty < 0) {
        fail(std::string("cannot open ") + line, errno);
    }
    std::FILE* console = std::fopen(console_path, "wb");
    if (console == nullptr) {
        fail(std::string("cannot create ") + console_path, errno);
    }
    std::FILE* delays = nullptr;
    if (lone != nullptr && (delays = std::fopen(lone, "w")) == nullptr) {
        fail(std::string("cannot create ") + lone, errno);
    }
    Bridge bridge(console, pty, delays, qmp);
    const int status = bridge.run(std::vector<std::string>(argv + first + 1, argv + argc));
    std::fclose(console);
    if (delays != nullptr) {
        std::fclose(delays);
    }
    return status;
}
