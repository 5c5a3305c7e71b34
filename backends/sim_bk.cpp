/*
 * Turns the peer hooks into scripted traffic: a received byte may queue an answer, and a rise of
 * RTS queues the next stream byte.
 */
#include "sim_bk.hpp"

namespace bklink::sim {

void BkReceiver::on_byte(Sim8250& uart, std::uint8_t byte) {
    if (const std::optional<std::uint8_t> answer = take(byte)) {
        uart.clock().after(answer_delay_ns, [&uart, a = *answer] { uart.arrive(a); });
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
    // Index and delay are taken before advance(1), because both depend on the position it moves.
    const std::size_t index = sent();
    const std::int64_t when = uart.frame_ns() + delay_ns + delay_before_next_ns();
    advance(1);
    // The event holds no more than fits in std::function itself: a long
    // stream makes one for every byte.
    uart.clock().after(when, [this, index] { land(index); });
}

void BkSender::land(std::size_t index) {
    uart_->arrive(stream()[index], framing_errors.count(index) != 0);
    // For a stream A, B, C with overrun 0, B replaces the unread A, and C waits for the next RTS
    // rise.
    if (overruns.count(index) != 0 && !done()) {
        const std::uint8_t second = stream()[sent()];
        advance(1);
        uart_->arrive(second);
    }
}

}  // namespace bklink::sim
