// The 8250 at an I/O base, by port input and output: its registers as
// they are, with every side effect of the chip, at once and in order.
#pragma once

#include <cstdint>

#include "dos/runtime.hpp"
#include "link/uart.hpp"

namespace bklink::dos {

// Never stops working: a port with no chip behind it reads as the bus
// floats (0xFF); uart_answers() below tells the two apart.
class IoportUart : public Uart {
  public:
    // `base`: 0x3F8 for COM1, 0x2F8 for COM2.
    explicit IoportUart(std::uint16_t base) : base_(base) {}

    std::uint8_t read(int offset) override { return inb(port(offset)); }
    void write(int offset, std::uint8_t value) override { outb(port(offset), value); }

  private:
    std::uint16_t port(int offset) const {
        return static_cast<std::uint16_t>(base_ + static_cast<std::uint16_t>(offset));
    }

    std::uint16_t base_;
};

// Whether a UART answers at `base` (0x3F8, 0x2F8), by one read of MCR, the
// register whose read changes nothing in the chip.  Each other read
// changes something: LSR's clears a line error left from before the run
// (the overrun of bytes the BK-0010 sent before the program was ready,
// which its first receive must report), RBR's takes the byte the UART
// holds, MSR's clears the deltas, IIR's ends a pending THRE interrupt.
// MCR's bits 6 and 7 read 0 on the 8250, the 16450 and the 16550 (bits 5
// to 7 "permanently set to 0", their datasheets say) and on the 16750
// (bit 5 is its autoflow enable); DOSBox's model reads 0 in all three.
// With nothing at the base the bus floats high: FF.
inline bool uart_answers(std::uint16_t base) {
    constexpr std::uint8_t MCR_NEVER_SET = 0xC0;
    return (inb(static_cast<std::uint16_t>(base + reg::MCR)) & MCR_NEVER_SET) == 0;
}

}  // namespace bklink::dos
