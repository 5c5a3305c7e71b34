#include "line.hpp"

namespace bklink {

Uart& Line::uart() {
    if (uart_ == nullptr) {
        uart_ = &ports_.open(BASE);
    }
    return *uart_;
}

void Line::drop_modem_lines() {
    if (uart_ == nullptr) {
        return;
    }
    try {
        uart_->write(reg::MCR, 0);
    } catch (const LineLost&) {
        // the device has gone: no line left to drop
    }
}

namespace {

// The divisor latch, 8N1, and the interrupts off.  IER is written after
// DLAB is cleared: while DLAB is set, offset 1 is DLM.
void program_uart(Line& line, int divisor) {
    line.uart_write(reg::LCR, bits::LCR_DLAB);
    line.uart_write(reg::DLL, static_cast<std::uint8_t>(divisor & 0xFF));
    line.uart_write(reg::DLM, static_cast<std::uint8_t>((divisor >> 8) & 0xFF));
    line.uart_write(reg::LCR, bits::LCR_8N1);
    line.uart_write(reg::IER, 0);
}

// The receive wait shared by both programs.  The time test comes before each
// LSR read, so a byte that arrives just as the limit is reached stays in the
// UART.  A negative elapsed count is within any positive limit.
int receive_byte(Line& line, int* symbol, std::int32_t limit_ticks, int* lsr_seen,
                 const char* timeout_message) {
    const std::int32_t tmp = line.tick_clock();
    line.uart_write(reg::MCR, bits::MCR_RTS);
    std::uint8_t lsr = 0;
    for (;;) {
        const auto elapsed = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(line.tick_clock()) - static_cast<std::uint32_t>(tmp));
        if (elapsed >= limit_ticks) {
            line.out().print(timeout_message);
            return XFER_TIMEOUT;
        }
        lsr = line.uart_read(reg::LSR);
        if (lsr_seen != nullptr) {
            *lsr_seen = lsr;
        }
        if ((lsr & bits::LSR_DR) != 0) {
            break;
        }
    }
    if ((lsr & (bits::LSR_OE | bits::LSR_FE)) != 0) {
        line.out().print("\nОшибка при приеме");
        return XFER_LINE_ERROR;
    }
    *symbol = line.uart_read(reg::RBR);
    line.uart_write(reg::MCR, 0);
    return XFER_DONE;
}

}  // namespace

namespace sender_link {

void init_port(Line& line, int speed) {
    program_uart(line, speed);
    if ((line.uart_read(reg::LSR) & bits::LSR_DR) != 0) {
        line.uart_read(reg::RBR);  // a stale byte from before the run
    }
    line.uart_write(reg::MCR, 0);
}

int out_port(Line& line, int symbol) {
    // The start is taken before the CTS wait, so that wait counts against
    // the limit below.
    const std::int32_t timeout = line.tick_clock();
    while ((line.uart_read(reg::MSR) & bits::MSR_CTS) == 0) {
    }
    for (;;) {
        const auto elapsed = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(line.tick_clock()) - static_cast<std::uint32_t>(timeout));
        // Exactly 3, not 3 or more: the BK-0010's side relies on this old
        // behaviour, so a CTS that came late lets the byte wait for THRE
        // without limit.
        if (elapsed == SEND_TIMEOUT_TICKS) {
            // The C after the first newline is the Latin letter (0x43), as
            // the BK-0010 users have always seen it.
            line.out().print("\nCвязь с БК-0010 не работает !!!\n");
            return XFER_TIMEOUT;
        }
        if ((line.uart_read(reg::LSR) & bits::LSR_THRE) != 0) {
            break;
        }
    }
    line.uart_write(reg::THR, static_cast<std::uint8_t>(symbol & 0xFF));
    return XFER_DONE;
}

int in_port(Line& line, int* symbol) {
    return receive_byte(line, symbol, SENDEL_RECV_TIMEOUT_TICKS, nullptr,
                        "\nПрием из БК не работает по времени\n");
}

}  // namespace sender_link

namespace receiver_link {

void init_port(Line& line) {
    program_uart(line, RECVEL_DIVISOR);
    line.uart_write(reg::MCR, 0);
}

int in_port(Line& line, int* symbol, int timeout, int* error_code) {
    return receive_byte(line, symbol, static_cast<std::int32_t>(timeout), error_code,
                        "\nвремя приема прошло\n");
}

}  // namespace receiver_link

}  // namespace bklink
