// Where the line comes from, as the session sees it: a pty pair made here
// (today's line for sendel and recvel), or DOSBox's nullmodem, which
// connects to a listener on 127.0.0.1 (for the DOS programs in DOSBox).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/bk0010sim/options.hpp"
#include "tools/bk0010sim/peer_line.hpp"
#include "tools/bk0010sim/report.hpp"

namespace bk0010sim {

// The variable that tells the command (which starts DOSBox) the port.
constexpr const char* NULLMODEM_PORT_VARIABLE = "BKLINK_NULLMODEM_PORT";

class Transport {
  public:
    virtual ~Transport() = default;

    // NAME=VALUE pairs that tell the command where the line is.
    virtual std::vector<std::string> environment() const = 0;
    // Looks at the line, without waiting: the pty reads the rate the
    // program set, the nullmodem takes DOSBox's connection once it has
    // come.  True once, when the line has come up (the pty's at the first
    // look).
    virtual bool look() = 0;
    // Whether the program's end has set the line up: a rate set on the
    // pty; on the nullmodem, DOSBox connected.
    virtual bool ready() const = 0;
    // The line; nullptr until DOSBox has connected.
    virtual PeerLine* line() = 0;
    // A descriptor to poll for POLLIN while the line is awaited, or -1.
    virtual int awaited_fd() const = 0;
    // Its keys of the report; `first` says when bytes first crossed.
    virtual void report(Report& report, const Crossings& first) const = 0;
};

// A pty pair; fails the tool when it cannot make one.
std::unique_ptr<Transport> make_pty_transport(const LineOptions& options);
// A listener on 127.0.0.1 (at options.port, or a free one), its port
// written to options.port_file if one is named; fails the tool when it
// cannot listen.
std::unique_ptr<Transport> make_nullmodem_transport(const LineOptions& options);

}  // namespace bk0010sim
