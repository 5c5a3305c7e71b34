// The BK-0010's end of the serial line, and DOSBox's nullmodem as one way
// to carry it.
//
// DOSBox, given `serialN=nullmodem server:127.0.0.1 port:P`, connects its
// emulated UART to a TCP listener at 127.0.0.1:P, once, as it starts: we
// listen first and DOSBox is the client (never a DOSBox listener: it binds
// every interface).  In its default mode the stream escapes with 0xFF:
//
//   FF FF   a data byte 0xFF, either way
//   FF c    from DOSBox: the program's modem control outputs changed,
//           c bit 0 RTS, bit 1 DTR, bit 2 break (sent only on a change);
//           to DOSBox: bit 0 sets the program's CTS, bit 1 its DSR, bit 2
//           injects a break (both read off until the first pair comes)
//   other   a data byte
//
// DOSBox reads the byte after an FF without waiting: a pair split across
// two TCP segments is misread as a line change with every bit set.  So
// each pair goes out in one send(), with Nagle off.  DOSBox paces what
// either side sends at the rate that the program set, stop bits included,
// and holds the program's data up to 12 ms (its `txdelay`) before it sends
// it, while a line change goes at once: an RTS change can overtake the
// data byte written just before it.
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

// The line as the simulated BK-0010 sees it, whatever carries it.  Calls
// that can fail return 0, or the system's error code.
class PeerLine {
  public:
    virtual ~PeerLine() = default;

    // The descriptor to poll for input (POLLIN).
    virtual int fd() const = 0;
    // Hands one byte to the line, towards the program.
    virtual int send(std::uint8_t byte) = 0;
    // Sets what the program reads as CTS.  ENOTSUP where the line has no
    // modem lines (a pty).
    virtual int set_cts(bool on) = 0;
    // Takes what has come, without waiting: up to `max` events into
    // `events`, their number into `count` (0 when nothing has come).  Once
    // the far end has closed the line, `count` is 0 and open() is false.
    virtual int receive(LineEvent* events, std::size_t max, std::size_t& count) = 0;
    // Whether the far end still holds the line.
    virtual bool open() const = 0;
    // The program's RTS, as its last change left it (off at the start).
    virtual bool rts() const = 0;
    // Whether the line itself carries each byte in its frame time at the
    // rate the program set (DOSBox does), so that the BK-0010's side need
    // not pace what it sends; otherwise (a pty) it must.
    virtual bool paced() const = 0;
};

// The nullmodem stream from DOSBox, as events.  Keeps an FF that ends one
// read for the byte that begins the next.
class NullmodemDecoder {
  public:
    // Decodes `size` bytes into `events`, which has room for `size`;
    // returns how many events were written.
    std::size_t decode(const std::uint8_t* data, std::size_t size, LineEvent* events);

  private:
    bool escape_pending_ = false;
};

// The nullmodem over a connected stream socket, which it owns and closes.
// The BK-0010 drives CTS and keeps DSR off: the cable has no DSR.
class NullmodemLine : public PeerLine {
  public:
    // Turns Nagle off on a TCP socket; a socketpair (the tests) has none.
    explicit NullmodemLine(int socket_fd);
    ~NullmodemLine() override;
    NullmodemLine(const NullmodemLine&) = delete;
    NullmodemLine& operator=(const NullmodemLine&) = delete;

    int fd() const override { return fd_; }
    int send(std::uint8_t byte) override;
    int set_cts(bool on) override;
    int receive(LineEvent* events, std::size_t max, std::size_t& count) override;
    bool open() const override { return open_; }
    bool rts() const override { return (lines_ & LINE_RTS) != 0; }
    bool paced() const override { return true; }

    // The program's modem control outputs as last reported (LINE_*).
    std::uint8_t lines() const { return lines_; }

  private:
    int send_whole(const std::uint8_t* data, std::size_t size);

    int fd_;
    bool open_ = true;
    std::uint8_t lines_ = 0;
    NullmodemDecoder decoder_;
};

// A TCP listener on 127.0.0.1 at `port`, or at a free port when `port` is
// 0; `port` then says which.  Returns 0 and the descriptor in `fd`, or the
// system's error code.
int listen_loopback(int& fd, std::uint16_t& port);

// Takes one connection from `listen_fd` within `timeout_ms`: 0 and the
// connected descriptor in `fd`, ETIMEDOUT, or the system's error code.
int accept_within(int listen_fd, int timeout_ms, int& fd);

}  // namespace bk0010sim
