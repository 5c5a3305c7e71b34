// Scripted BK-0010s for the simulated line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sim8250.hpp"

namespace bklink::sim {

// A BK-0010 taking a file from sendel: CTS on, the sync byte answered.
class BkReceiver : public SimPeer {
  public:
    // The answer to the first byte that reaches it; none: no answer at all.
    std::optional<std::uint8_t> sync_answer = SYNC_ANSWER;
    // How long after the first byte has come the answer lands in RBR.
    std::int64_t answer_delay_ns = 2'000'000;

    void on_byte(Sim8250& uart, std::uint8_t byte) override;

    // Every byte that reached it, in order.
    std::vector<std::uint8_t> received;

    static constexpr std::uint8_t SYNC_ANSWER = 0x55;
};

// A BK-0010 sending a stream to recvel: each time RTS goes on it sends its
// next byte, which lands in RBR one frame (plus `delay_ns`) later.
class BkSender : public SimPeer {
  public:
    explicit BkSender(std::vector<std::uint8_t> stream) : stream_(std::move(stream)) {}

    std::int64_t delay_ns = 0;
    // Extra delay before byte `index` of the stream.
    std::map<std::size_t, std::int64_t> extra_delay_ns;
    // Bytes that arrive with a framing error.
    std::set<std::size_t> framing_errors;
    // Bytes that are followed at once by the next one, overrunning it.
    std::set<std::size_t> overruns;

    void on_mcr(Sim8250& uart, std::uint8_t old_value, std::uint8_t value) override;

    std::size_t sent() const { return next_; }
    bool done() const { return next_ >= stream_.size(); }

  private:
    void send_next(Sim8250& uart);
    void land(std::size_t index);  // byte `index` reaches the UART

    std::vector<std::uint8_t> stream_;
    std::size_t next_ = 0;
    Sim8250* uart_ = nullptr;  // the UART it sends to
};

}  // namespace bklink::sim
