// bk0010sim's command line.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bk0010sim {

enum class Mode {
    receive,  // the BK-0010 takes a file from the command (sendel)
    send,     // the BK-0010 sends a program image to the command (recvel)
};

// What carries the line.
struct LineOptions {
    bool nullmodem = false;      // DOSBox's nullmodem, not a pty
    std::uint16_t port = 0;      // nullmodem: where to listen; 0: any free port
    std::string port_file;       // nullmodem: where to write the port, if anywhere
    bool paced = true;           // pty: bytes at a line rate, not as fast as it takes them
    unsigned long pace_bps = 0;  // pty: that rate; 0: the one the command set
};

// The sync byte (receiving).
struct SyncOptions {
    bool expected = false;               // the stream starts with it
    std::optional<std::uint8_t> answer;  // none: left unanswered
};

// CTS held off (receiving, nullmodem).
struct CtsOptions {
    std::optional<std::size_t> off_after;  // once this many bytes have come
    std::int64_t off_ns = 0;               // for this long; 0: for good
};

// What happens once N bytes have gone over the line.
struct ActionOptions {
    std::optional<std::size_t> hangup_after;
    std::optional<std::size_t> signal_after;
    int signal_number = SIGINT;
};

struct Options {
    Mode mode = Mode::receive;
    std::string file;
    LineOptions line;
    SyncOptions sync;
    CtsOptions cts;
    std::map<std::size_t, std::int64_t> pause_ns;  // sending: before stream byte N
    std::optional<std::size_t> ignore_rts_from;    // sending, nullmodem
    ActionOptions actions;
    std::optional<std::string> input;  // the command's standard input; none: the tool's own
    std::string report_path;           // empty: standard error
    std::int64_t timeout_ns = 0;       // 0: none
    std::vector<std::string> command;
};

// Reads the command line.  A wrong one ends the tool with the usage text
// and EXIT_TOOL; --help prints it and ends with 0.
Options parse_options(int argc, char** argv);

}  // namespace bk0010sim
