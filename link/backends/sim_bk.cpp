/*
 * Plays the far end of a serial line: one class records bytes and may answer the first, the other
 * sends a stream byte per rising RTS edge. Arrivals are scheduled on the UART's clock, not
 * delivered inside the call.
 */
#include "link/backends/sim_bk.hpp"

namespace bklink::sim {

void BkReceiver::on_byte(Sim8250& uart, std::uint8_t byte) {
    received.push_back(byte);
    if (received.size() == 1 && sync_answer) {
        const std::uint8_t answer = *sync_answer;
        uart.clock().after(answer_delay_ns, [&uart, answer] { uart.arrive(answer); });
    }
}

void BkSender::on_mcr(Sim8250& uart, std::uint8_t old_value, std::uint8_t value) {
    // Rewriting MCR with RTS still set sends nothing; RTS must drop first.
    const bool rising = (old_value & bits::MCR_RTS) == 0 && (value & bits::MCR_RTS) != 0;
    if (rising && !done()) {
        send_next(uart);
    }
}

void BkSender::send_next(Sim8250& uart) {
    const std::size_t index = next_++;
    const std::uint8_t byte = stream_[index];
    std::int64_t when = uart.frame_ns() + delay_ns;
    if (auto it = extra_delay_ns.find(index); it != extra_delay_ns.end()) {
        when += it->second;
    }
    const bool framing = framing_errors.count(index) != 0;
    uart.clock().after(when, [this, &uart, byte, framing, index] {
        uart.arrive(byte, framing);
        // With index 3 marked and next_ at 4, bytes 3 and 4 arrive back to back for one edge.
        if (overruns.count(index) != 0 && !done()) {
            const std::uint8_t second = stream_[next_++];
            uart.arrive(second);
        }
    });
}

}  // namespace bklink::sim
