#include "tools/bk0010sim/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "tools/bk0010sim/clock.hpp"
#include "tools/bk0010sim/failure.hpp"
#include "tools/bk0010sim/receive_side.hpp"
#include "tools/bk0010sim/send_side.hpp"
#include "tools/bk0010sim/signals.hpp"

namespace bk0010sim {

namespace {

// How often the line's settings and the command's standard input are
// looked at while waiting on them: neither gives an event to poll for.
constexpr std::int64_t LOOK_NS = 2'000'000;

std::vector<std::uint8_t> load(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fail("cannot open " + path, errno);
    }
    std::vector<std::uint8_t> bytes;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    const bool bad = std::ferror(f) != 0;
    (void)std::fclose(f);  // only read: a failed close loses nothing
    if (bad) {
        fail("cannot read " + path);
    }
    return bytes;
}

}  // namespace

Session::Session(Options options)
    : options_(std::move(options)),
      pacer_(options_.line.paced, options_.line.pace_bps),
      actions_(options_.actions) {}

int Session::run() {
    wake_fd_ = install_signal_wakeup();
    if (options_.mode == Mode::send) {
        side_ = std::make_unique<SendSide>(options_, pacer_, load(options_.file));
    } else {
        saved_ = std::fopen(options_.file.c_str(), "wb");
        if (saved_ == nullptr) {
            fail("cannot create " + options_.file, errno);
        }
        side_ = std::make_unique<ReceiveSide>(options_, pacer_, saved_);
    }
    transport_ = options_.line.nullmodem ? make_nullmodem_transport(options_.line)
                                         : make_pty_transport(options_.line);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        fail("pipe", errno);
    }
    command_.start(options_.command, transport_->environment(), in[0], now_ns());
    ::close(in[0]);
    input_.emplace(in[1], options_.input);

    loop();

    input_->close();
    transport_->look();  // the rate the line had at the end
    if (saved_ != nullptr && std::fclose(saved_) != 0) {
        fail("cannot write " + options_.file, errno);
    }
    report();
    return command_.status();
}

void Session::loop() {
    for (;;) {
        const std::int64_t now = now_ns();
        // The time limit bounds the whole run: the command is killed, and
        // bytes it left on a slow line are not waited for.
        const std::int64_t deadline_ns = command_.started_ns() + options_.timeout_ns;
        if (options_.timeout_ns > 0 && now >= deadline_ns && !timed_out_) {
            timed_out_ = true;
            command_.signal(SIGKILL);
        }
        if (timed_out_ && command_.exited()) {
            return;
        }
        input_->step();
        const bool line_came_up = transport_->look();
        Wait wait{now + (input_->waiting() || !transport_->ready() ? LOOK_NS : NS_PER_S)};
        if (options_.timeout_ns > 0 && !timed_out_) {
            wait.until(deadline_ns);
        }
        PeerLine* line = transport_->line();
        if (line != nullptr && line_came_up) {
            side_->line_up(*line, now);
        }
        if (line != nullptr && line->open()) {
            if (side_->waiting_to_start() && may_start()) {
                side_->start(now);
            }
            if (command_.exited()) {
                side_->stop_sending();
            }
            if (!run_actions(*line, now, wait)) {
                side_->step(*line, now, actions_.bytes_to_next(side_->count()), wait);
            }
        }
        if (command_.exited() && finished()) {
            return;
        }
        if (command_.exited()) {
            wait.until(command_.exited_ns() + DRAIN_NS);
        }
        wait_events(now, wait);
    }
}

bool Session::may_start() {
    // The pty gives no sign that the program listens: it has set the line
    // and read its go-ahead.  On the nullmodem its RTS says when.
    if (!transport_->ready()) {
        return false;
    }
    if (options_.line.nullmodem) {
        return true;
    }
    if (!input_->go_ahead_read()) {
        return false;
    }
    reap();  // unless it has just ended
    return !command_.exited();
}

bool Session::run_actions(PeerLine& line, std::int64_t now_ns, Wait& wait) {
    // An action waits for the line to be set up: until then there is
    // nothing to lose.  When sending, it waits until the command has read
    // every byte sent, so that what it stored is exactly what came.
    if (!transport_->ready() || !actions_.due(side_->count(), line, command_)) {
        return false;
    }
    if (!side_->settled(line, now_ns)) {
        wait.until(now_ns + LOOK_NS);
        return true;
    }
    actions_.run(side_->count(), line, command_, now_ns);
    if (actions_.signal_sent()) {
        side_->stop_sending();
    }
    if (!line.open()) {
        wait.until(now_ns + LOOK_NS);
        return true;
    }
    return false;
}

// The run is over once the command has ended and nothing more can come
// over the line.
bool Session::finished() {
    PeerLine* line = transport_->line();
    if (line == nullptr || !line->open()) {
        return true;
    }
    const bool action_pending =
        transport_->ready() && actions_.due(side_->count(), *line, command_);
    return side_->drained(command_.exited_ns(), action_pending);
}

void Session::wait_events(std::int64_t now_ns, const Wait& wait) {
    PeerLine* line = transport_->line();
    const int line_fd = line != nullptr && wait.line_events != 0 ? line->fd() : -1;
    pollfd fds[4] = {{wake_fd_, POLLIN, 0},
                     {line_fd, wait.line_events, 0},
                     {input_->wants_stdin() ? STDIN_FILENO : -1, POLLIN, 0},
                     {transport_->awaited_fd(), POLLIN, 0}};
    const std::int64_t wait_ns = std::max<std::int64_t>(0, wait.wake_at_ns - now_ns);
    const timespec ts{static_cast<time_t>(wait_ns / NS_PER_S),
                      static_cast<long>(wait_ns % NS_PER_S)};
    const int n = ::ppoll(fds, 4, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
        fail("poll", errno);
    }
    if ((fds[0].revents & POLLIN) != 0) {
        drain_wakeup(wake_fd_);
        reap();
    }
    if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
        input_->read_stdin();
    }
}

void Session::reap() {
    if (command_.reap(now_ns())) {
        bytes_at_exit_ = side_->count();
        input_->close();
    }
}

void Session::report() {
    Report report(options_.report_path);
    report.add("mode", options_.mode == Mode::receive ? "receive" : "send");
    transport_->report(report, side_->crossings());
    side_->report(report);
    actions_.report(report, command_);
    side_->report_span(report, command_);
    // What the BK-0010 had taken or sent as the command ended: on a line
    // that keeps its time, all of it but what the last moment holds.
    report.add("bytes_at_exit", bytes_at_exit_);
    report.add("command_seconds",
               static_cast<double>(command_.exited_ns() - command_.started_ns()) / 1e9);
    report.add("command_cpu_seconds", command_.cpu_seconds());
    report.add_yes_no("timed_out", timed_out_);
    if (command_.killed_by() != 0) {
        report.add("killed_by", std::to_string(command_.killed_by()));
    }
    report.add("status", std::to_string(command_.status()));
    report.close();
}

}  // namespace bk0010sim
