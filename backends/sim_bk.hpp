// Scripted BK-0010s for the simulated line.
//
// What the BK-0010 does in a transfer (which byte it answers and with what,
// which byte it sends next and after what delay) is written once, in
// ReceiveScript and SendScript, whatever carries the line: BkReceiver and
// BkSender play them on the simulated 8250, and bk0010sim on a pty or on
// DOSBox's nullmodem.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sim8250.hpp"

namespace bklink::sim {

// A BK-0010 taking a file from sendel: it answers the first byte that
// reaches it (the sync byte) and takes the rest as they come.
class ReceiveScript {
  public:
    static constexpr std::uint8_t SYNC_ANSWER = 0x55;

    // The answer to the first byte; none: no answer at all.
    std::optional<std::uint8_t> sync_answer = SYNC_ANSWER;
    // Every byte that reached it, in order.
    std::vector<std::uint8_t> received;

    // Takes the next byte; returns the answer it calls for, if any.
    std::optional<std::uint8_t> take(std::uint8_t byte) {
        received.push_back(byte);
        return received.size() == 1 ? sync_answer : std::nullopt;
    }
};

// A BK-0010 sending a stream to recvel: one byte each time the PC asks for
// one, some of them after an extra delay.
class SendScript {
  public:
    explicit SendScript(std::vector<std::uint8_t> stream) : stream_(std::move(stream)) {}

    // Extra delay before byte `index` of the stream.
    std::map<std::size_t, std::int64_t> extra_delay_ns;

    const std::vector<std::uint8_t>& stream() const { return stream_; }
    std::size_t sent() const { return next_; }
    bool done() const { return next_ >= stream_.size(); }
    // The extra delay before the next byte; 0 without one.
    std::int64_t delay_before_next_ns() const {
        const auto it = extra_delay_ns.find(next_);
        return it != extra_delay_ns.end() ? it->second : 0;
    }
    // Counts `n` more bytes as sent (no further than the stream's end).
    void advance(std::size_t n) { next_ = std::min(next_ + n, stream_.size()); }

  private:
    std::vector<std::uint8_t> stream_;
    std::size_t next_ = 0;
};

// ReceiveScript on the simulated 8250: CTS on, the answer landing in RBR
// `answer_delay_ns` after the first byte has come.
class BkReceiver : public SimPeer, public ReceiveScript {
  public:
    std::int64_t answer_delay_ns = 2'000'000;

    void on_byte(Sim8250& uart, std::uint8_t byte) override;
};

// SendScript on the simulated 8250: each time RTS goes on it sends its next
// byte, which lands in RBR one frame (plus `delay_ns` and the byte's extra
// delay) later.
class BkSender : public SimPeer, public SendScript {
  public:
    explicit BkSender(std::vector<std::uint8_t> stream) : SendScript(std::move(stream)) {}

    std::int64_t delay_ns = 0;
    // Bytes that arrive with a framing error.
    std::set<std::size_t> framing_errors;
    // Bytes that are followed at once by the next one, overrunning it.
    std::set<std::size_t> overruns;

    void on_mcr(Sim8250& uart, std::uint8_t old_value, std::uint8_t value) override;

  private:
    void send_next(Sim8250& uart);
    void land(std::size_t index);  // byte `index` reaches the UART

    Sim8250* uart_ = nullptr;  // the UART it sends to
};

}  // namespace bklink::sim
