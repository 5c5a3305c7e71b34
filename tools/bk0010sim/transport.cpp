/*
 * Provides two kinds of line behind one interface: a pty, which exists from construction, and a
 * TCP listener on the loopback address that yields a line once a connection is accepted. The
 * caller passes environment() to the command, then calls look() repeatedly; it returns true once,
 * when the line comes up. From then on line() gives the line to use, and ready() tells whether the
 * other end has set it up. The transport owns the line, so pointers from line() must not outlive
 * it.
 */
#include "tools/bk0010sim/transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/bk0010sim/failure.hpp"
#include "tools/bk0010sim/nullmodem.hpp"
#include "tools/bk0010sim/pty_line.hpp"

namespace bk0010sim {

namespace {

class PtyTransport final : public Transport {
  public:
    explicit PtyTransport(const LineOptions& options) : options_(options) {}

    std::vector<std::string> environment() const override {
        // Both variables name the same slave, so the command reaches this line whichever of the
        // two it opens.
        return {"BKLINK_COM1=" + line_.slave_path(), "BKLINK_COM2=" + line_.slave_path()};
    }
    bool look() override {
        line_.look();
        // The line is there from the start, so the first look reports it as up; later looks only
        // refresh what is known of its settings.
        const bool first = !looked_;
        looked_ = true;
        return first;
    }
    // Can still be false after look() has returned true, since the line comes up before the
    // program has set it.
    bool ready() const override { return line_.line_set(); }
    PeerLine* line() override { return &line_; }
    int awaited_fd() const override { return -1; }

    void report(Report& report, const Crossings& first) const override {
        report.add("transport", "pty");
        report.add("line", line_.slave_path());
        report.add_yes_no("line_set", line_.line_set());
        // The rate the line had when the first byte crossed it, else at the end.
        report.add("rate", std::to_string(first.any ? first.rate_at_first : line_.rate_bps()));
        report.add("rate_at_end", std::to_string(line_.rate_bps()));
        // Pacing switched off wins over any rate: unpaced gives "no", paced with pace_bps 9600
        // gives "9600", and paced with pace_bps 0 gives "yes".
        report.add("paced", !options_.paced          ? "no"
                            : options_.pace_bps != 0 ? std::to_string(options_.pace_bps)
                                                     : "yes");
    }

  private:
    LineOptions options_;
    PtyLine line_;
    bool looked_ = false;
};

class NullmodemTransport final : public Transport {
  public:
    explicit NullmodemTransport(const LineOptions& options) : port_(options.port) {
        if (const int e = listen_loopback(listener_, port_); e != 0) {
            fail("cannot listen on 127.0.0.1", e);
        }
        // Written only after listening has succeeded, so the port found in the file already
        // accepts connections.
        if (!options.port_file.empty()) {
            std::FILE* f = std::fopen(options.port_file.c_str(), "w");
            // The output is buffered, so a full disk may show up only at fclose(); its result
            // therefore counts as well.
            if (f == nullptr || std::fprintf(f, "%u\n", static_cast<unsigned>(port_)) < 0 ||
                std::fclose(f) != 0) {
                fail("cannot write " + options.port_file, errno);
            }
        }
    }
    ~NullmodemTransport() override { close_listener(); }
    NullmodemTransport(const NullmodemTransport&) = delete;
    NullmodemTransport& operator=(const NullmodemTransport&) = delete;

    std::vector<std::string> environment() const override {
        // A Linux program started here by mistake finds no port at all
        // where it would look for one.
        return {std::string(NULLMODEM_PORT_VARIABLE) + "=" + std::to_string(port_),
                "BKLINK_COM1=/dev/null", "BKLINK_COM2=/dev/null"};
    }
    // One connection: the listener closes once it has come.
    bool look() override {
        // Keeps the result true only once: after a connection has been taken, line_ is set and the
        // listener is gone.
        if (line_ || listener_ < 0) {
            return false;
        }
        int fd = -1;
        const int e = accept_within(listener_, 0, fd);
        // Neither a time-out nor an interrupting signal is a failure: the listener stays open and
        // the next look tries again.
        if (e == ETIMEDOUT || e == EINTR) {
            return false;
        }
        if (e != 0) {
            fail("cannot take DOSBox's connection", e);
        }
        line_ = std::make_unique<NullmodemLine>(fd);
        // Also sets listener_ to -1, so awaited_fd() stops offering a descriptor that has been
        // closed.
        close_listener();
        return true;
    }
    bool ready() const override { return line_ != nullptr; }
    PeerLine* line() override { return line_.get(); }
    int awaited_fd() const override { return listener_; }

    void report(Report& report, const Crossings& /*first*/) const override {
        report.add("transport", "nullmodem");
        report.add("line", "127.0.0.1:" + std::to_string(port_));
        report.add_yes_no("connected", line_ != nullptr);
        report.add("paced", "dosbox");
    }

  private:
    void close_listener() {
        // Runs after the connection is taken and again from the destructor; the -1 keeps the
        // second call from closing a descriptor number that may since have been reused.
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }

    std::uint16_t port_;
    int listener_ = -1;
    std::unique_ptr<NullmodemLine> line_;
};

}  // namespace

std::unique_ptr<Transport> make_pty_transport(const LineOptions& options) {
    return std::make_unique<PtyTransport>(options);
}

std::unique_ptr<Transport> make_nullmodem_transport(const LineOptions& options) {
    return std::make_unique<NullmodemTransport>(options);
}

}  // namespace bk0010sim
