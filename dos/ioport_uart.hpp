// The 8250 at an I/O base, by port input and output: its registers as
// they are, with every side effect of the chip, at once and in order.
#pragma once

#include <cstdint>

#include "dos/runtime.hpp"
#include "link/uart.hpp"

namespace bklink::dos {

// Never stops working: a port with no chip behind it reads as the bus
// floats (0xFF), and nothing tells that apart from a chip.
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

}  // namespace bklink::dos
