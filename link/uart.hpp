// The port interface: an 8250/16450 UART as the link code sees it.
//
// Everything above this header talks to the line only through single 8-bit
// register accesses at a UART named by its I/O base.  A backend (simulated
// chip, POSIX serial device, `ioport`, Windows COM port) makes its
// platform look like this chip; nothing here knows which one is in use.
#pragma once

#include <cstdint>
#include <string_view>

namespace bklink {

// I/O bases of the PC's two serial ports.
constexpr int COM1_BASE = 0x3F8;
constexpr int COM2_BASE = 0x2F8;

// Register offsets from the UART's base: the 8250/16450, with the 16550's
// FIFO control.
namespace reg {
constexpr int RBR = 0;    // Receiver buffer (read)
constexpr int THR = 0;    // Transmitter holding register (write)
constexpr int DLL = 0;    // Divisor latch, low byte (while LCR_DLAB is set)
constexpr int IER = 1;    // Interrupt enable
constexpr int DLM = 1;    // Divisor latch, high byte (while LCR_DLAB is set)
constexpr int IIR = 2;    // Interrupt identification (read)
constexpr int FCR = 2;    // FIFO control (write; a 16550's, an 8250 has none)
constexpr int LCR = 3;    // Line control
constexpr int MCR = 4;    // Modem control
constexpr int LSR = 5;    // Line status
constexpr int MSR = 6;    // Modem status
constexpr int SCR = 7;    // Scratch register (not on the first 8250)
constexpr int COUNT = 8;  // Registers in all: BASE + 0 to BASE + 7
}  // namespace reg

// Register bits.  The link sets IER to 0, writes LCR and MCR, and reads LSR
// and MSR; every other bit is named too, for the models of the chip.
namespace bits {
// IER
constexpr std::uint8_t IER_RDI = 0x01;   // Interrupt when a received byte is available
constexpr std::uint8_t IER_THRI = 0x02;  // Interrupt when THR is empty
constexpr std::uint8_t IER_RLSI = 0x04;  // Interrupt on a receiver line status change
constexpr std::uint8_t IER_MSI = 0x08;   // Interrupt on a modem status change
// IIR
constexpr std::uint8_t IIR_NO_INT = 0x01;  // No interrupt pending
constexpr std::uint8_t IIR_ID = 0x0E;      // Source of the pending interrupt, if there is one
constexpr std::uint8_t IIR_FIFO = 0xC0;    // FIFOs enabled (16550A)
// FCR
constexpr std::uint8_t FCR_ENABLE = 0x01;      // Enable the FIFOs
constexpr std::uint8_t FCR_CLEAR_RX = 0x02;    // Empty the receiver FIFO
constexpr std::uint8_t FCR_CLEAR_TX = 0x04;    // Empty the transmitter FIFO
constexpr std::uint8_t FCR_DMA_MODE = 0x08;    // DMA mode select
constexpr std::uint8_t FCR_RX_TRIGGER = 0xC0;  // Receiver FIFO trigger level: 1, 4, 8, 14 bytes
// LCR
constexpr std::uint8_t LCR_WORD_LENGTH = 0x03;  // Data bits: 5 + this field
constexpr std::uint8_t LCR_STOP = 0x04;         // 2 stop bits (1.5 with 5 data bits), else 1
constexpr std::uint8_t LCR_PARITY = 0x08;       // Parity enable
constexpr std::uint8_t LCR_EVEN = 0x10;         // Even parity, else odd
constexpr std::uint8_t LCR_STICK = 0x20;        // Stick parity
constexpr std::uint8_t LCR_BREAK = 0x40;        // Set break: TxD held at 0
constexpr std::uint8_t LCR_DLAB = 0x80;         // Divisor latch access
constexpr std::uint8_t LCR_8N1 = 0x03;          // 8 data bits, no parity, 1 stop bit
// MCR
constexpr std::uint8_t MCR_DTR = 0x01;   // Data terminal ready (kept off)
constexpr std::uint8_t MCR_RTS = 0x02;   // Request to send
constexpr std::uint8_t MCR_OUT1 = 0x04;  // Output 1 (unused on a PC)
constexpr std::uint8_t MCR_OUT2 = 0x08;  // Output 2: on a PC, puts the interrupt on the bus
constexpr std::uint8_t MCR_LOOP = 0x10;  // Loopback: the transmitter feeds the receiver
// LSR
constexpr std::uint8_t LSR_DR = 0x01;          // Data ready: a received byte waits in RBR
constexpr std::uint8_t LSR_OE = 0x02;          // Overrun error (cleared by reading LSR)
constexpr std::uint8_t LSR_PE = 0x04;          // Parity error (cleared by reading LSR)
constexpr std::uint8_t LSR_FE = 0x08;          // Framing error (cleared by reading LSR)
constexpr std::uint8_t LSR_BI = 0x10;          // Break received (cleared by reading LSR)
constexpr std::uint8_t LSR_THRE = 0x20;        // Transmitter holding register empty
constexpr std::uint8_t LSR_TEMT = 0x40;        // Transmitter empty: nothing left to shift out
constexpr std::uint8_t LSR_FIFO_ERROR = 0x80;  // An error in the receiver FIFO (16550)
// MSR
constexpr std::uint8_t MSR_DCTS = 0x01;  // CTS changed since the last MSR read
constexpr std::uint8_t MSR_DDSR = 0x02;  // DSR changed since the last MSR read
constexpr std::uint8_t MSR_TERI = 0x04;  // RI went off since the last MSR read
constexpr std::uint8_t MSR_DDCD = 0x08;  // DCD changed since the last MSR read
constexpr std::uint8_t MSR_CTS = 0x10;   // Clear to send
constexpr std::uint8_t MSR_DSR = 0x20;   // Data set ready
constexpr std::uint8_t MSR_RI = 0x40;    // Ring indicator
constexpr std::uint8_t MSR_DCD = 0x80;   // Data carrier detect
}  // namespace bits

// Every UART runs from the PC's 1.8432 MHz clock: bit/s = 115200 / divisor.
constexpr long UART_CLOCK_BPS = 115200;

// Why a port cannot be used.  The programs turn these into their messages.
enum class PortFault {
    not_found,          // the device does not exist
    permission,         // no right to open the device
    busy,               // another program holds the device
    console,            // the device is an active system console
    own_terminal,       // the device is the terminal the program runs in
    not_serial,         // the file is not a serial device
    setup,              // the device refused its line settings
    rate_refused,       // the device does not take the line rate asked for
    rate_off,           // the device applies the rate more than 2 % off
    no_ioport,          // `ioport` (the UART's registers themselves) is not in this build
    ioport_permission,  // `ioport` refused: needs root or CAP_SYS_RAWIO
    lost,               // the line went away under a running transfer (a USB
                        // adapter pulled, the device hung up)
    no_uart,            // no UART answers at the base (`device` names it: "2F8h")
};

// A port that could not be had, refused its setup or went away: `device` as
// configured (printed as given), `os_error` the system's error code where
// one applies, else 0, the rates for the rate faults, and for a busy port
// the program that holds it where that is known.
struct PortProblem {
    PortFault fault = PortFault::setup;
    std::string_view device;  // in storage of the Ports or the UART, as long as they live
    int os_error = 0;
    long rate_asked = 0;  // bit/s
    long rate_got = 0;
    std::string_view holder;  // its name ("minicom"), or "" where not known
    long holder_pid = 0;      // 0 where not known
};

// One UART.  Each call acts at once, in the caller's order; nothing is
// cached, merged or reordered.  Reads have the chip's side effects: reading
// RBR takes the byte and clears DR; reading LSR clears OE and FE.
// A backend may block briefly inside a read (waiting for DR, THRE or CTS)
// so that a polling caller does not burn a CPU core; once an interruption
// has been noted, no read waits.
//
// A write of THR hands the byte over for good: once the write has returned,
// the byte goes out unless the line is lost.  A device without modem lines
// (a pty) holds the line by taking no more output, which CTS cannot show:
// the THR write then waits until the device takes the byte, without limit,
// and an interruption ends that wait with the byte not gone (THRE stays
// clear).  Shown as CTS off or THRE clear instead, a wait that ended 3
// ticks after out_port's start (taken before its CTS wait) would still drop
// the byte.  No other write waits.
//
// Nothing is thrown: a UART that stops working says so in problem(), and
// from then on its reads give 0 and its writes do nothing.
class Uart {
  public:
    virtual ~Uart() = default;
    virtual std::uint8_t read(int offset) = 0;
    virtual void write(int offset, std::uint8_t value) = 0;
    // Why the UART has stopped working, once it has: the device refused a
    // line setting that a write asked for (the rate, at the LCR write that
    // applies it), or went away (PortFault::lost).  nullptr while it works.
    virtual const PortProblem* problem() const { return nullptr; }
};

// Hands out the UART at an I/O base.  The first call for a base opens the
// device behind it; later calls return the same UART.  nullptr when the
// device cannot be opened or set up, with `problem` saying why; a port that
// could not be had may be tried again.
class Ports {
  public:
    virtual ~Ports() = default;
    virtual Uart* open(int base, PortProblem& problem) = 0;
};

}  // namespace bklink
