// The BK-0010's part in the transfer: taking a file from sendel
// (ReceiveSide) or sending one to recvel (SendSide), over any PeerLine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tools/bk0010sim/command.hpp"
#include "tools/bk0010sim/peer_line.hpp"
#include "tools/bk0010sim/report.hpp"

namespace bk0010sim {

// What a step asks of the wait after it: to be looked at again by
// `wake_at_ns` at the latest, and whether to wake when the line can be read
// (POLLIN) or written (POLLOUT).
struct Wait {
    std::int64_t wake_at_ns;
    short line_events = 0;

    void until(std::int64_t ns) { wake_at_ns = std::min(wake_at_ns, ns); }
};

// After the command has ended, how long the tool waits for bytes still on
// their way.
constexpr std::int64_t DRAIN_NS = 50'000'000;

class Side {
  public:
    virtual ~Side() = default;

    // The line has come up: at once on a pty, once DOSBox has connected on
    // the nullmodem.
    virtual void line_up(PeerLine& line, std::int64_t now_ns) = 0;
    // Whether it waits to be started (sending, until the program listens).
    virtual bool waiting_to_start() const { return false; }
    virtual void start(std::int64_t /*now_ns*/) {}
    // Sends nothing more (the command was signalled, or has ended).
    virtual void stop_sending() {}

    // Takes or sends what is due at `now_ns`, at most `limit` bytes (the
    // count of the next action is not passed), and says in `wait` when it
    // wants to be looked at again.
    virtual void step(PeerLine& line, std::int64_t now_ns, std::size_t limit, Wait& wait) = 0;
    // The bytes that the actions count: those taken, the sync byte
    // included, or those sent.
    virtual std::size_t count() const = 0;
    // Whether an action may run now: the program has taken what was sent.
    virtual bool settled(PeerLine& /*line*/, std::int64_t /*now_ns*/) { return true; }
    // Whether, the command having ended at `exited_ns`, nothing more is to
    // come over a line still open; `action_pending`: an action still waits
    // for its count.
    virtual bool drained(std::int64_t exited_ns, bool action_pending) const = 0;

    virtual const Crossings& crossings() const = 0;
    // Its keys of the report, and the transfer's time.
    virtual void report(Report& report) const = 0;
    virtual void report_span(Report& report, const Command& command) const = 0;
};

}  // namespace bk0010sim
