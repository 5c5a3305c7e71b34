// LINE.COM: the handshake of the serial link, on COM1 at 9600 bit/s, as
// sendel and recvel do it, for bk0010sim's nullmodem in DOSBox.
//
//   LINE SYNC       the sync exchange of sendel: 0125 out once CTS is on,
//                   RTS on, one byte in, RTS off; then the stream of one
//                   data byte (address 0, length 1, 0x41)
//   LINE SEND n t   a stream of n data bytes (address 0, length n, byte i
//                   being 7i + 3), each once CTS is on, waiting t ticks at
//                   most for it; first says whether CTS was on at the start,
//                   and if not, how many ticks it took to come on
//   LINE TAKE n     n bytes in, as recvel takes them: RTS on, the byte, RTS
//                   off
//   LINE OVERRUN t  one byte in as TAKE does, then t ticks without reading,
//                   then what the UART holds
//
// Every wait is bounded.  Before it ends, a run that sent lets its last
// byte leave: DOSBox holds what was sent up to 12 ms and would lose it.
// Errorlevels: 0 done, 1 CTS stayed off, 2 no byte came, 3 a line error,
// 4 no overrun, 5 a wrong command line.
#include <cstdint>

#include "dos/console.hpp"
#include "dos/ioport_uart.hpp"
#include "link/uart.hpp"
#include "tests/dos/dos_test.hpp"

namespace {

using namespace bklink::bits;
namespace reg = bklink::reg;
using bklink::dostest::equal;
using bklink::dostest::number;
using bklink::dostest::within;

constexpr int DONE = 0;
constexpr int CTS_OFF = 1;
constexpr int NO_BYTE = 2;
constexpr int LINE_ERROR = 3;
constexpr int NO_OVERRUN = 4;
constexpr int USAGE = 5;

// How long a byte or CTS may take: a loaded machine may hold DOSBox back.
constexpr std::uint32_t WAIT_TICKS = 182;  // 10 s
constexpr std::uint32_t DRAIN_TICKS = 2;

bklink::dos::ConsoleSink out;
bklink::dos::IoportUart com1(bklink::COM1_BASE);

void print(const char* text) {
    bklink::dostest::print(out, text);
}

void print_number(unsigned long value, unsigned base) {
    bklink::dostest::print_number(out, value, base);
}

bool cts() {
    return (com1.read(reg::MSR) & MSR_CTS) != 0;
}

// sendel's out_port, with a bound on the wait for CTS.
bool send(std::uint8_t byte, std::uint32_t cts_ticks) {
    if (!within(cts_ticks, cts) ||
        !within(WAIT_TICKS, [] { return (com1.read(reg::LSR) & LSR_THRE) != 0; })) {
        return false;
    }
    com1.write(reg::THR, byte);
    return true;
}

// in_port: RTS on, the byte, RTS off.  0, NO_BYTE or LINE_ERROR (RTS then
// stays on).
int take(std::uint8_t& byte) {
    com1.write(reg::MCR, MCR_RTS);
    std::uint8_t lsr = 0;
    if (!within(WAIT_TICKS, [&lsr] { return ((lsr = com1.read(reg::LSR)) & LSR_DR) != 0; })) {
        return NO_BYTE;
    }
    if ((lsr & (LSR_OE | LSR_FE)) != 0) {
        return LINE_ERROR;
    }
    byte = com1.read(reg::RBR);
    com1.write(reg::MCR, 0);
    return DONE;
}

// The last byte out of the UART, and then out of DOSBox.
void drain() {
    within(WAIT_TICKS, [] { return (com1.read(reg::LSR) & LSR_TEMT) != 0; });
    within(DRAIN_TICKS, [] { return false; });
}

// The header (address 0, `length`) and the data of `data(i)`, each byte
// once CTS is on; prints how many went.
template <typename Data>
int send_stream(std::uint16_t length, std::uint32_t cts_ticks, Data data) {
    const std::uint8_t header[] = {0, 0, static_cast<std::uint8_t>(length & 0xFF),
                                   static_cast<std::uint8_t>(length >> 8)};
    std::uint32_t sent = 0;
    int status = DONE;
    for (std::uint32_t i = 0; i < 4U + length; ++i) {
        if (!send(i < 4 ? header[i] : data(i - 4), cts_ticks)) {
            status = CTS_OFF;
            break;
        }
        ++sent;
    }
    print("sent ");
    print_number(sent, 10);
    print(status == CTS_OFF ? ", then CTS stayed off\n" : "\n");
    drain();
    return status;
}

int run_sync() {
    if (!send(0x55, WAIT_TICKS)) {
        print("CTS stayed off\n");
        return CTS_OFF;
    }
    std::uint8_t answer = 0;
    if (const int status = take(answer); status != DONE) {
        print(status == NO_BYTE ? "no answer\n" : "line error\n");
        return status;
    }
    print("answer ");
    print_number(answer, 8);
    print("\n");
    return send_stream(1, WAIT_TICKS, [](std::uint32_t) { return std::uint8_t{0x41}; });
}

int run_send(std::uint16_t length, std::uint32_t cts_ticks) {
    if (cts()) {
        print("CTS on at the start\n");
    } else {
        bklink::dostest::Elapsed elapsed;
        print("CTS off at the start");
        if (within(cts_ticks, cts)) {
            print(", on after ");
            print_number(elapsed.ticks(), 10);
            print(" ticks");
        }
        print("\n");
    }
    return send_stream(length, cts_ticks,
                       [](std::uint32_t i) { return static_cast<std::uint8_t>(i * 7 + 3); });
}

int run_take(std::uint32_t count) {
    print("took");
    int status = DONE;
    for (std::uint32_t i = 0; i < count && status == DONE; ++i) {
        std::uint8_t byte = 0;
        status = take(byte);
        if (status == DONE) {
            print(" ");
            print_number(byte, 8);
        }
    }
    print(status == DONE ? "\n" : status == NO_BYTE ? ", then no byte\n" : ", then a line error\n");
    return status;
}

int run_overrun(std::uint32_t idle_ticks) {
    std::uint8_t first = 0;
    if (const int status = take(first); status != DONE) {
        print("no first byte\n");
        return status;
    }
    within(idle_ticks, [] { return false; });
    const std::uint8_t lsr = com1.read(reg::LSR);
    const std::uint8_t held = com1.read(reg::RBR);
    print("took ");
    print_number(first, 8);
    print((lsr & LSR_OE) != 0 ? ", then an overrun" : ", then no overrun");
    print((lsr & LSR_DR) != 0 ? ", holding " : ", holding nothing\n");
    if ((lsr & LSR_DR) != 0) {
        print_number(held, 8);
        print("\n");
    }
    return (lsr & (LSR_OE | LSR_DR)) == (LSR_OE | LSR_DR) ? DONE : NO_OVERRUN;
}

}  // namespace

int main(int argc, char** argv) {
    bklink::dostest::set_up_9600(com1);
    if (argc == 2 && equal(argv[1], "SYNC")) {
        return run_sync();
    }
    if (argc == 4 && equal(argv[1], "SEND")) {
        return run_send(static_cast<std::uint16_t>(number(argv[2])),
                        static_cast<std::uint32_t>(number(argv[3])));
    }
    if (argc == 3 && equal(argv[1], "TAKE")) {
        return run_take(static_cast<std::uint32_t>(number(argv[2])));
    }
    if (argc == 3 && equal(argv[1], "OVERRUN")) {
        return run_overrun(static_cast<std::uint32_t>(number(argv[2])));
    }
    print("LINE SYNC | SEND n t | TAKE n | OVERRUN t\n");
    return USAGE;
}
