// What the DOS test programs (PROBE.COM, LINE.COM) share: text and numbers
// to the console, decimal arguments, ticks since a start, waits bounded in
// ticks, and the UART of COM1 set up at 9600 bit/s.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos/bios_ticks.hpp"
#include "dos/console.hpp"
#include "dos/ioport_uart.hpp"
#include "link/uart.hpp"

namespace bklink::dostest {

inline void print(dos::ConsoleSink& out, const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    out.write(text, n);
}

inline void print_number(dos::ConsoleSink& out, unsigned long value, unsigned base) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % base);
        value /= base;
    } while (value != 0);
    char text[12];
    for (int i = 0; i < n; ++i) {
        text[i] = digits[n - 1 - i];
    }
    out.write(text, static_cast<std::size_t>(n));
}

inline bool equal(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b) {
        if (*a == '\0') {
            return true;
        }
    }
    return false;
}

inline unsigned long number(const char* text) {
    unsigned long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
    }
    return value;
}

// Ticks since `start`, across midnight.
class Elapsed {
  public:
    Elapsed() : start_(ticks_.read().ticks_since_midnight) {}
    std::uint32_t ticks() {
        const BiosReading now = ticks_.read();
        day_ += now.midnight_passed ? 0x1800B0 : 0;
        return now.ticks_since_midnight + day_ - start_;
    }

  private:
    dos::BiosTicks ticks_;
    std::uint32_t start_;
    std::uint32_t day_ = 0;
};

// Whether `condition` came true within `limit_ticks`.
template <typename Condition>
bool within(std::uint32_t limit_ticks, Condition condition) {
    Elapsed elapsed;
    while (!condition()) {
        if (elapsed.ticks() >= limit_ticks) {
            return false;
        }
    }
    return true;
}

// COM1 at 9600 bit/s, 8N1, no interrupts, RTS and DTR off.
inline void set_up_9600(dos::IoportUart& uart) {
    using namespace bklink::bits;
    uart.write(reg::LCR, LCR_DLAB);
    uart.write(reg::DLL, 12);
    uart.write(reg::DLM, 0);
    uart.write(reg::LCR, LCR_8N1);
    uart.write(reg::IER, 0);
    uart.write(reg::MCR, 0);
}

}  // namespace bklink::dostest
