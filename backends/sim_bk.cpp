#include "sim_bk.hpp"

namespace bklink::sim {

void BkReceiver::on_byte(Sim8250& uart, std::uint8_t byte) {
    received.push_back(byte);
    if (received.size() == 1 && sync_answer) {
        const std::uint8_t answer = *sync_answer;
        uart.clock().after(answer_delay_ns, [&uart, answer] { uart.arrive(answer); });
    }
}

void BkSender::on_mcr(Sim8250& uart, std::uint8_t old_value, std::uint8_t value) {
    const bool rising = (old_value & bits::MCR_RTS) == 0 && (value & bits::MCR_RTS) != 0;
    if (rising && !done()) {
        send_next(uart);
    }
}

void BkSender::send_next(Sim8250& uart) {
    uart_ = &uart;
    const std::size_t index = next_++;
    std::int64_t when = uart.frame_ns() + delay_ns;
    if (auto it = extra_delay_ns.find(index); it != extra_delay_ns.end()) {
        when += it->second;
    }
    // The event holds no more than fits in std::function itself: a long
    // stream makes one for every byte.
    uart.clock().after(when, [this, index] { land(index); });
}

void BkSender::land(std::size_t index) {
    uart_->arrive(stream_[index], framing_errors.count(index) != 0);
    if (overruns.count(index) != 0 && !done()) {
        const std::uint8_t second = stream_[next_++];
        uart_->arrive(second);
    }
}

}  // namespace bklink::sim
