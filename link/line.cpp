#include "line.hpp"

namespace bklink {

bool Line::open_uart() {
    if (uart_ == nullptr && !has_problem_ && signal_number_ == 0) {
        uart_ = ports_.open(BASE, problem_);
        has_problem_ = uart_ == nullptr;
    }
    return uart_ != nullptr && !has_problem_ && signal_number_ == 0;
}

void Line::look() {
    if (const PortProblem* found = uart_->problem(); found != nullptr) {
        problem_ = *found;
        has_problem_ = true;
    } else {
        signal_number_ = interruption_.pending();
    }
}

std::uint8_t Line::uart_read(int offset) {
    if (!open_uart()) {
        return 0;
    }
    const std::uint8_t value = uart_->read(offset);
    look();
    return value;
}

void Line::uart_write(int offset, std::uint8_t value) {
    if (!open_uart()) {
        return;
    }
    uart_->write(offset, value);
    look();
}

bool Line::stopped() {
    if (!has_problem_ && signal_number_ == 0) {
        signal_number_ = interruption_.pending();
    }
    return has_problem_ || signal_number_ != 0;
}

void Line::drop_modem_lines() {
    // A UART that went away has no line left to drop.
    if (uart_ != nullptr && uart_->problem() == nullptr) {
        uart_->write(reg::MCR, 0);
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
        if (line.stopped()) {
            return XFER_STOPPED;
        }
        if (elapsed_ticks(tmp, line.tick_clock()) >= limit_ticks) {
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
    if (line.stopped()) {
        return XFER_STOPPED;
    }
    if ((lsr & (bits::LSR_OE | bits::LSR_FE)) != 0) {
        line.out().print("\nОшибка при приеме");
        return XFER_LINE_ERROR;
    }
    const std::uint8_t byte = line.uart_read(reg::RBR);
    line.uart_write(reg::MCR, 0);
    if (line.stopped()) {
        return XFER_STOPPED;
    }
    *symbol = byte;
    return XFER_DONE;
}

}  // namespace

namespace sender_link {

int init_port(Line& line, int speed) {
    program_uart(line, speed);
    if ((line.uart_read(reg::LSR) & bits::LSR_DR) != 0) {
        line.uart_read(reg::RBR);  // a stale byte from before the run
    }
    line.uart_write(reg::MCR, 0);
    return line.stopped() ? XFER_STOPPED : XFER_DONE;
}

int out_port(Line& line, int symbol) {
    // The start is taken before the CTS wait, so that wait counts against
    // the limit below.
    const std::int32_t timeout = line.tick_clock();
    while ((line.uart_read(reg::MSR) & bits::MSR_CTS) == 0) {
        if (line.stopped()) {
            return XFER_STOPPED;
        }
    }
    for (;;) {
        if (line.stopped()) {
            return XFER_STOPPED;
        }
        // Exactly 3, not 3 or more: the BK-0010's side relies on this old
        // behaviour, so a CTS that came late lets the byte wait for THRE
        // without limit.
        if (elapsed_ticks(timeout, line.tick_clock()) == SEND_TIMEOUT_TICKS) {
            // The C after the first newline is the Latin letter (0x43), as
            // the BK-0010 users have always seen it.
            line.out().print("\nCвязь с БК-0010 не работает !!!\n");
            return XFER_TIMEOUT;
        }
        if ((line.uart_read(reg::LSR) & bits::LSR_THRE) != 0) {
            break;
        }
    }
    if (line.stopped()) {
        return XFER_STOPPED;
    }
    line.uart_write(reg::THR, static_cast<std::uint8_t>(symbol & 0xFF));
    return line.stopped() ? XFER_STOPPED : XFER_DONE;
}

int in_port(Line& line, int* symbol) {
    return receive_byte(line, symbol, SENDEL_RECV_TIMEOUT_TICKS, nullptr,
                        "\nПрием из БК не работает по времени\n");
}

// This wait is what makes sendel's final status true: 0 (and 3 or 5, which
// say what became of the file) means the BK-0010 has every byte sent.
// out_port hands a byte over as soon as THR is free, so the last byte, and
// the one before it, may still be in the UART when the loop ends, and on a
// hosted port in the driver and the adapter as well; a line that goes away
// then takes them with it, and the BK-0010's program waits for bytes that
// never come.  So the run ends only once the UART says its transmitter is
// empty, and every backend shows TEMT only once the device's output has
// gone: the 8250's own LSR (ioport, DOS), the driver's drain after the last
// character time on a tty, the line's time alone on a pty, the driver's
// queue and FlushFileBuffers on Windows.  The wait stops as every wait of
// the link does, at a signal or a lost line, which is status 4, never 0.
int wait_sent(Line& line) {
    for (;;) {
        if (line.stopped()) {
            return XFER_STOPPED;
        }
        if ((line.uart_read(reg::LSR) & bits::LSR_TEMT) != 0) {
            break;
        }
    }
    return line.stopped() ? XFER_STOPPED : XFER_DONE;
}

}  // namespace sender_link

namespace receiver_link {

int init_port(Line& line) {
    program_uart(line, RECVEL_DIVISOR);
    line.uart_write(reg::MCR, 0);
    return line.stopped() ? XFER_STOPPED : XFER_DONE;
}

int in_port(Line& line, int* symbol, int timeout, int* error_code) {
    return receive_byte(line, symbol, static_cast<std::int32_t>(timeout), error_code,
                        "\nвремя приема прошло\n");
}

}  // namespace receiver_link

}  // namespace bklink
