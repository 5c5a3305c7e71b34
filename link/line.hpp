// Line setup and byte exchange with the BK-0010.
//
// Every byte travels singly under a hardware handshake: the PC hands a byte
// to the transmitter only after it has seen CTS on, and raises RTS while it
// waits for a byte from the BK-0010.  All waits poll the UART against the
// tick clock.
#pragma once

#include <cstdint>

#include "console.hpp"
#include "interrupt.hpp"
#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink {

// Results of the byte exchange.
constexpr int XFER_DONE = 0;
constexpr int XFER_TIMEOUT = 1;
constexpr int XFER_LINE_ERROR = 2;
// The line stopped under the operation (Line::stopped()): nothing more is
// exchanged, and the caller ends the run.
constexpr int XFER_STOPPED = 3;

// Time limits, in ticks.
constexpr std::int32_t SEND_TIMEOUT_TICKS = 3;  // out_port: see there
constexpr std::int32_t SENDEL_RECV_TIMEOUT_TICKS = 10;
constexpr int RECVEL_HEADER_TIMEOUT_TICKS = 50;  // about 2.7 s
constexpr int RECVEL_DATA_TIMEOUT_TICKS = 10;    // about 0.55 s

// The default divisor of sendel (9600 bit/s) and the fixed one of recvel.
// recvel's 13 gives about 8862 bit/s, not 9600: its BK-0010 counterpart is
// timed for that rate, so it stays.
constexpr int SENDEL_DEFAULT_SPEED = 12;
constexpr int RECVEL_DIVISOR = 13;

// The line as both programs see it: the UART named by BASE, the tick clock
// and the console for the operations' own messages.  The UART is opened on
// the first register access, which is init_port's first write.
//
// The line stops, for the rest of the run, when the port cannot be had,
// refuses its setup or goes away (the UART's problem), or when an
// interruption comes.  The UART's problem and the interruption note are
// looked at after every register access and by stopped(); every wait of
// the operations below looks at stopped() on each pass.  Once stopped, the
// accesses touch nothing: a read gives 0, a write does nothing.
class Line {
  public:
    Line(Ports& ports, TickClock& clock, Console& out, Interruption& interruption)
        : ports_(ports), clock_(clock), out_(out), interruption_(interruption) {}

    int BASE = COM1_BASE;  // NOLINT: the name the programs have always used

    std::uint8_t uart_read(int offset);
    void uart_write(int offset, std::uint8_t value);
    std::int32_t tick_clock() { return clock_.tick_clock(); }
    Console& out() { return out_; }

    // Whether the line has stopped, the interruption note looked at now.
    bool stopped();
    // What stopped it: the port's problem, or nullptr for an interruption
    // (or while it has not stopped).
    const PortProblem* problem() const { return has_problem_ ? &problem_ : nullptr; }
    // The signal number of the interruption that stopped it, or 0.
    int interruption() const { return signal_number_; }
    // On an interruption: writes 0 to MCR (RTS off) if the UART is open and
    // still there.
    void drop_modem_lines();

  private:
    bool open_uart();
    void look();

    Ports& ports_;
    TickClock& clock_;
    Console& out_;
    Interruption& interruption_;
    Uart* uart_ = nullptr;
    PortProblem problem_;
    bool has_problem_ = false;
    int signal_number_ = 0;
};

// sendel's operations.
namespace sender_link {

// Programs the UART at BASE for 115200 / speed bit/s, 8N1, interrupts off,
// drops at most one stale received byte, and leaves RTS and DTR off.
// Returns XFER_DONE, or XFER_STOPPED when the port could not be had or
// refused the rate (the line's problem() says why).
int init_port(Line& line, int speed);

// Sends the low 8 bits of `symbol` once CTS is on.  Returns XFER_DONE, or
// XFER_TIMEOUT (after its message) when the byte could not be handed to the
// transmitter in time; the byte is then not sent.  XFER_STOPPED when the
// line stopped under it (the run then ends, the byte sent or not).  MCR is
// not touched.
int out_port(Line& line, int symbol);

// Receives one byte under RTS, within 10 ticks.  On XFER_DONE `*symbol`
// holds it (0 to 255) and RTS is off again.  On XFER_TIMEOUT or
// XFER_LINE_ERROR the message is printed, `*symbol` is unchanged, RTS stays
// on, and after a line error the byte stays in RBR.  On XFER_STOPPED
// nothing is printed and `*symbol` is unchanged.
int in_port(Line& line, int* symbol);

// Waits until the transmitter is empty (LSR TEMT): every byte handed to it
// has gone out on the line.  No limit: a far end that holds the line is
// waited for.  Returns XFER_DONE, or XFER_STOPPED when the line stopped
// under it (an interruption, a line that went away).  Nothing is printed,
// MCR is not touched.
int wait_sent(Line& line);

}  // namespace sender_link

// recvel's operations.
namespace receiver_link {

// As sendel's, with the fixed divisor 13 and no stale byte dropped: a byte
// the UART already holds is the first one received.
int init_port(Line& line);

// As sendel's in_port, with the limit `timeout` in ticks and every LSR
// value read stored through `error_code`.  The line-error message has no
// line end: the caller completes it with the status.
int in_port(Line& line, int* symbol, int timeout, int* error_code);

}  // namespace receiver_link

}  // namespace bklink
