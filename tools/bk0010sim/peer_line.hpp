// The line as the simulated BK-0010 sees it, whatever carries it: a pty
// made here (pty_line.hpp) or DOSBox's nullmodem (nullmodem.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bk0010sim {

// The program's modem control outputs, as a LineEvent carries them.
constexpr std::uint8_t LINE_RTS = 0x01;
constexpr std::uint8_t LINE_DTR = 0x02;
constexpr std::uint8_t LINE_BREAK = 0x04;

// What came from the program's end of the line, in the order it came.
struct LineEvent {
    enum class Kind : std::uint8_t {
        data,   // `value` is a byte the program sent
        lines,  // `value` is the program's modem control outputs (LINE_*)
    };
    Kind kind;
    std::uint8_t value;
};

// Calls that can fail return 0, or the system's error code; a failed call
// leaves the line as it was, unless it says otherwise.
class PeerLine {
  public:
    virtual ~PeerLine() = default;

    // The descriptor to poll: POLLIN for what comes, POLLOUT after a send()
    // that could not take everything.  -1 once the line is closed.
    virtual int fd() const = 0;
    // Whether the line is there: false once the far end has closed it, or
    // hang_up() has.
    virtual bool open() const = 0;
    // Closes the line: the program's end sees it go (a hang-up on a pty,
    // the connection gone in DOSBox).
    virtual void hang_up() = 0;

    // Hands up to `size` bytes to the line, towards the program, without
    // waiting on a line that is full: `sent` says how many went (0 to
    // `size`).
    virtual int send(const std::uint8_t* data, std::size_t size, std::size_t& sent) = 0;
    // Takes what has come, without waiting: up to `max` events into
    // `events`, their number into `count` (0 when nothing has come).  Once
    // the far end has closed the line, `count` is 0 and open() is false.
    virtual int receive(LineEvent* events, std::size_t max, std::size_t& count) = 0;
    // Whether the program has taken every byte sent to it so far: a pty's
    // input queue has stayed empty for a while; on the nullmodem the
    // program has dropped RTS since the last byte, as it does once it has
    // taken one.  `now_ns` is the steady clock.
    virtual bool delivered(std::int64_t now_ns) = 0;

    // Whether the line carries modem lines: CTS as set here, RTS as the
    // program sets it.  A pty has none: set_cts() is ENOTSUP there and
    // rts() reads off.
    virtual bool modem_lines() const = 0;
    virtual int set_cts(bool on) = 0;
    // The program's RTS, as its last change left it (off at the start).
    virtual bool rts() const = 0;

    // Whether the line itself carries each byte in its frame time at the
    // rate the program set (DOSBox does), so that the BK-0010's side need
    // not pace what it sends and takes; otherwise (a pty) it must.
    virtual bool paced() const = 0;
    // The rate the program set, in bit/s; 0 until it has set one, or where
    // the line does not show it (the nullmodem).
    virtual unsigned long rate_bps() const = 0;
};

}  // namespace bk0010sim
