#include "dos/host.hpp"

#include "dos/runtime.hpp"

namespace bklink {

// No port problem on DOS carries a system error: the registers are always
// there to be read.
const char* os_error_text(int /*os_error*/) {
    return "";
}

namespace dos {

int StdinInput::get() {
    constexpr char CTRL_Z = 0x1A;
    for (;;) {
        if (ended_) {
            return -1;
        }
        if (pos_ == end_) {
            const int n = dos::read(STDIN, buffer_, BUFFER);
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const char c = buffer_[pos_++];
        if (c == CTRL_Z) {
            ended_ = true;
        } else if (c != '\r') {
            return static_cast<unsigned char>(c);
        }
    }
}

int BreakNote::pending() const {
    constexpr int SIGINT_NUMBER = 2;
    return break_requested() ? SIGINT_NUMBER : 0;
}

Uart* ComPorts::open(int base, PortProblem& problem) {
    IoportUart* uart = base == COM1_BASE ? &com1_ : base == COM2_BASE ? &com2_ : nullptr;
    // Nothing at the base, taken for a port, would show CTS on and the
    // transmitter ready, and every byte would be "sent".
    if (uart == nullptr || !uart_answers(static_cast<std::uint16_t>(base))) {
        const char* where = base == COM1_BASE ? "3F8h" : base == COM2_BASE ? "2F8h" : "?";
        problem = PortProblem{PortFault::no_uart, where, 0, 0, 0};
        return nullptr;
    }
    return uart;
}

}  // namespace dos
}  // namespace bklink
