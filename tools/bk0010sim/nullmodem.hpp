// DOSBox's nullmodem as the line of the simulated BK-0010.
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

#include "tools/bk0010sim/peer_line.hpp"

namespace bk0010sim {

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
class NullmodemLine final : public PeerLine {
  public:
    // Turns Nagle off on a TCP socket; a socketpair (the tests) has none.
    explicit NullmodemLine(int socket_fd);
    ~NullmodemLine() override;
    NullmodemLine(const NullmodemLine&) = delete;
    NullmodemLine& operator=(const NullmodemLine&) = delete;

    int fd() const override { return fd_; }
    bool open() const override { return open_; }
    void hang_up() override { close_socket(); }
    // Sends all of `data` (DOSBox reads on as long as it runs), each FF
    // doubled.  A line that DOSBox has closed is closed here too (EPIPE).
    int send(const std::uint8_t* data, std::size_t size, std::size_t& sent) override;
    int receive(LineEvent* events, std::size_t max, std::size_t& count) override;
    bool delivered(std::int64_t /*now_ns*/) override { return !sent_since_rts_fell_; }
    bool modem_lines() const override { return true; }
    int set_cts(bool on) override;
    bool rts() const override { return (lines_ & LINE_RTS) != 0; }
    bool paced() const override { return true; }
    unsigned long rate_bps() const override { return 0; }

    // One byte; EPIPE once the line is gone.
    int send_byte(std::uint8_t byte);
    // The program's modem control outputs as last reported (LINE_*).
    std::uint8_t lines() const { return lines_; }

  private:
    int send_whole(const std::uint8_t* data, std::size_t size);
    void close_socket();

    int fd_;
    bool open_ = true;
    std::uint8_t lines_ = 0;
    bool sent_since_rts_fell_ = false;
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
