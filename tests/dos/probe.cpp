// PROBE.COM: the DOS runtime end to end, inside DOSBox.
//
//   PROBE EXIT n         ends at once with errorlevel n
//   PROBE WAIT n         waits n ticks, then ends with 0: the last run of a
//                        session that uses COM1, so that DOSBox hands the
//                        bytes sent last to its socket before it quits
//   PROBE TICKS          prints the BIOS tick count (ticks since midnight)
//                        in decimal: runs before and after a program time
//                        it in real ticks
//   PROBE OVERRUN n      waits up to n ticks until COM1 holds a line error
//                        (bytes that came with nothing reading them),
//                        leaving it there for the next program, then does
//                        as TICKS: errorlevel 0, or 1 if none came
//   PROBE ALL n word...  every check below, then errorlevel n; standard
//                        input holds one line, standard output goes to a
//                        file, and COM1 is a nullmodem to the test's peer
//
// Each check prints one line when it holds and an "ОШИБКА" line when it
// does not; the first that fails gives the errorlevel (its number).  The
// test compares the output byte for byte.  Built with
// -fexec-charset=CP866: the text below leaves as code page 866 bytes.
#include <cstdint>

#include "dos/bios_ticks.hpp"
#include "dos/console.hpp"
#include "dos/files.hpp"
#include "dos/ioport_uart.hpp"
#include "dos/runtime.hpp"
#include "link/uart.hpp"
#include "tests/dos/dos_test.hpp"

namespace {

using namespace bklink::dos;
using bklink::dostest::Elapsed;
using bklink::dostest::equal;
using bklink::dostest::number;
using bklink::dostest::within;

// Defined in this order, so destroyed in the reverse one: the farewell is
// printed by the static destructors, before the console is flushed.
ConsoleSink out;

struct Farewell {
    int constructed = 0;
    Farewell() : constructed(1) {}
    ~Farewell();
};
Farewell farewell;

void print(const char* text) {
    bklink::dostest::print(out, text);
}

Farewell::~Farewell() {
    print("конец\n");
}

void print_number(unsigned long value, unsigned base) {
    bklink::dostest::print_number(out, value, base);
}

int first_failure = 0;

void failed(int check, const char* what) {
    print("ОШИБКА ");
    print_number(static_cast<unsigned long>(check), 10);
    print(": ");
    print(what);
    print("\n");
    if (first_failure == 0) {
        first_failure = check;
    }
}

// --- 1: the command line ---------------------------------------------------
void check_arguments(int argc, char** argv) {
    print("аргументы: ");
    print_number(static_cast<unsigned long>(argc), 10);
    for (int i = 1; i < argc; ++i) {
        print(" [");
        print(argv[i]);
        print("]");
    }
    print("\n");
    if (argv[argc] != nullptr) {
        failed(1, "argv[argc]");
    }
}

// --- 2: standard output and input ------------------------------------------
// Output to a file goes out in 512-byte blocks: the position of handle 1
// shows how much DOS has been given.
void check_console() {
    if (out.on_device() || is_device(STDOUT) || !is_device(STDERR)) {
        failed(2, "IOCTL 4400h");
    }
    print("вывод: в файл, ошибки: на экран\n");
    const long before = seek(STDOUT, 0, 1);
    for (int count = 100; count >= 0; --count) {
        print_number(static_cast<unsigned long>(count), 8);
        print("  \r");
    }
    const long after_blocks = seek(STDOUT, 0, 1);
    out.flush();
    const long after_flush = seek(STDOUT, 0, 1);
    print("\nпозиции: ");
    print_number(static_cast<unsigned long>(before), 10);
    print(" ");
    print_number(static_cast<unsigned long>(after_blocks), 10);
    print(" ");
    print_number(static_cast<unsigned long>(after_flush), 10);
    print("\n");

    // The line as it came, up to its CR LF.
    char line[64];
    const int n = read(STDIN, line, sizeof line);
    std::size_t length = 0;
    while (static_cast<int>(length) < n && line[length] != '\r' && line[length] != '\n') {
        ++length;
    }
    print("ввод: [");
    out.write(line, length);
    print("]\n");
}

// --- 3: files through DOS handles ------------------------------------------
constexpr int FILE_BYTES = 700;  // more than the 512-byte buffer

std::uint8_t file_byte(int i) {
    return static_cast<std::uint8_t>(i * 7 + 3);
}

void check_files() {
    HandleFile f;
    if (!f.create("PROBE.DAT")) {
        failed(3, "create");
        return;
    }
    for (int i = 0; i < FILE_BYTES; ++i) {
        if (!f.put(file_byte(i))) {
            failed(3, "put");
            return;
        }
    }
    if (!f.close() || !f.open_read("PROBE.DAT")) {
        failed(3, "close, open");
        return;
    }
    for (int i = 0; i < FILE_BYTES; ++i) {
        if (f.get() != file_byte(i)) {
            failed(3, "get");
            return;
        }
    }
    if (f.get() != -1 || f.failed() || !f.close()) {
        failed(3, "end of file");
        return;
    }
    HandleFile missing;
    if (missing.open_read("NOSUCH.DAT") || missing.dos_error() != 2 || missing.get() != -1) {
        failed(3, "missing file");
        return;
    }
    print("файл: ");
    print_number(FILE_BYTES, 10);
    print(" байт туда и обратно\n");
}

// --- 4: what the compiler asks of the runtime ------------------------------
void check_support() {
    volatile std::uint64_t a = 0x123456789ABCDEF0ULL;
    volatile std::uint64_t b = 12345;
    volatile std::int64_t c = -0x123456789ABCDEF0LL;
    constexpr std::uint64_t ca = 0x123456789ABCDEF0ULL;
    constexpr std::int64_t cc = -0x123456789ABCDEF0LL;
    if (a / b != ca / 12345 || a % b != ca % 12345 ||
        c / static_cast<std::int64_t>(b) != cc / 12345 ||
        c % static_cast<std::int64_t>(b) != cc % 12345) {
        failed(4, "64-bit division");
        return;
    }
    if (farewell.constructed != 1) {
        failed(4, "static constructor");
        return;
    }
    print("деление 64 бит, статические объекты: верно\n");
}

// --- 5: Ctrl-C, Ctrl-Break and critical errors -----------------------------
// DOSBox cannot be made to press keys here: DOS's INT 23h and the BIOS's
// INT 1Bh are called as DOS and the BIOS would call them, and the keys go
// into the BIOS keyboard buffer as a keyboard would put them.
bool stuff_key(std::uint16_t key) {
    std::uint16_t ax = 0x0500;
    asm volatile("int $0x16" : "+a"(ax) : "c"(key));
    return (ax & 0xFF) == 0;
}

void check_break() {
    if (break_requested()) {
        failed(5, "at the start");
        return;
    }
    asm volatile("int $0x23");
    const bool by_int23 = break_requested();
    clear_break();
    asm volatile("int $0x1B");
    const bool by_int1b = break_requested();
    clear_break();
    // An ordinary key first: the Ctrl-C behind it is seen all the same.
    const bool stuffed = stuff_key(0x2D78) && stuff_key(0x2E03);
    const bool by_ctrl_c = break_requested();
    clear_break();
    const bool buffer_empty = !break_requested();
    const bool stuffed_break = stuff_key(0x0000);
    const bool by_break_key = break_requested();
    clear_break();
    if (!by_int23 || !by_int1b || !stuffed || !by_ctrl_c || !buffer_empty || !stuffed_break ||
        !by_break_key) {
        failed(5, "not seen");
        return;
    }
    print("Ctrl-C, Ctrl-Break: INT 23h, INT 1Bh, клавиши\n");

    // A critical error fails the DOS call rather than asking the user.
    std::uint16_t ax = 0x1A00;
    asm volatile("int $0x24" : "+a"(ax));
    if ((ax & 0xFF) != 3) {
        failed(5, "INT 24h");
        return;
    }
    print("INT 24h: отказ\n");
}

// --- 6, 7: COM1 through the nullmodem, and the tick count ------------------
namespace reg = bklink::reg;
using namespace bklink::bits;
// How long the peer may take to answer: a loaded machine may hold DOSBox
// back.
constexpr std::uint32_t ANSWER_TICKS = 182;  // 10 s
constexpr std::uint32_t MEASURED_TICKS = 36;

IoportUart com1(bklink::COM1_BASE);

bool send(std::uint8_t byte) {
    if (!within(ANSWER_TICKS, [] { return (com1.read(reg::LSR) & LSR_THRE) != 0; })) {
        return false;
    }
    com1.write(reg::THR, byte);
    return true;
}

bool cts_is(bool on) {
    return within(ANSWER_TICKS, [on] { return ((com1.read(reg::MSR) & MSR_CTS) != 0) == on; });
}

// The peer raises CTS when it sees RTS rise, answers FF 41 with FF 5A
// (0xFF travels escaped both ways), and drops CTS when RTS falls.
void check_uart() {
    bklink::dostest::set_up_9600(com1);
    if ((com1.read(reg::MSR) & MSR_CTS) != 0) {
        failed(6, "CTS on before RTS");
        return;
    }
    com1.write(reg::MCR, MCR_RTS);
    if (!cts_is(true)) {
        failed(6, "no CTS after RTS");
        return;
    }
    if (!send(0xFF) || !send(0x41)) {
        failed(6, "THRE");
        return;
    }
    const std::uint8_t expected[] = {0xFF, 0x5A};
    for (const std::uint8_t want : expected) {
        std::uint8_t lsr = 0;
        if (!within(ANSWER_TICKS, [&lsr] { return ((lsr = com1.read(reg::LSR)) & LSR_DR) != 0; })) {
            failed(6, "no answer");
            return;
        }
        if ((lsr & (LSR_OE | LSR_FE)) != 0 || com1.read(reg::RBR) != want) {
            failed(6, "wrong answer");
            return;
        }
    }
    com1.write(reg::MCR, 0);
    if (!cts_is(false)) {
        failed(6, "CTS still on after RTS");
        return;
    }
    print("COM1: CTS по RTS, FF 41 туда, FF 5A обратно\n");
}

// The peer times 'S' and 'E', sent MEASURED_TICKS ticks apart.
void check_ticks() {
    Elapsed elapsed;
    if (!send('S')) {
        failed(7, "THRE");
        return;
    }
    std::uint32_t seen = 0;
    // A tick lasts 55 ms: a count that does not move in 10 s is no clock.
    if (!within(ANSWER_TICKS + MEASURED_TICKS,
                [&] { return (seen = elapsed.ticks()) >= MEASURED_TICKS; }) ||
        seen != MEASURED_TICKS) {
        failed(7, "ticks");
        return;
    }
    if (!send('E') || !within(ANSWER_TICKS, [] { return (com1.read(reg::LSR) & LSR_TEMT) != 0; })) {
        failed(7, "THRE, TEMT");
        return;
    }
    print("такты: ");
    print_number(seen, 10);
    print("\n");
}

// An LSR read would clear the error it looks for.  With RLSI on, IIR shows
// a pending line error instead (ID 6); OUT2 stays off, so no interrupt
// reaches the PIC.  IER goes back to 0, the error stays in LSR.
int wait_for_line_error(std::uint32_t limit_ticks) {
    constexpr std::uint8_t IIR_LINE_STATUS = 0x06;
    com1.write(reg::IER, IER_RLSI);
    const bool seen = within(limit_ticks, [] {
        return (com1.read(reg::IIR) & (IIR_NO_INT | IIR_ID)) == IIR_LINE_STATUS;
    });
    com1.write(reg::IER, 0);
    return seen ? 0 : 1;
}

int run_all(int argc, char** argv) {
    print("Проба среды DOS\n");
    check_arguments(argc, argv);
    check_console();
    check_files();
    check_support();
    check_break();
    check_uart();
    check_ticks();
    return first_failure != 0 ? first_failure : static_cast<int>(number(argv[2]));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && equal(argv[1], "EXIT")) {
        return static_cast<int>(number(argv[2]));
    }
    if (argc >= 3 && equal(argv[1], "WAIT")) {
        Elapsed elapsed;
        const std::uint32_t limit = static_cast<std::uint32_t>(number(argv[2]));
        while (elapsed.ticks() < limit) {
        }
        return 0;
    }
    if (argc == 2 && equal(argv[1], "TICKS")) {
        print_number(bios_ticks(), 10);
        print("\n");
        return 0;
    }
    if (argc >= 3 && equal(argv[1], "OVERRUN")) {
        const int status = wait_for_line_error(static_cast<std::uint32_t>(number(argv[2])));
        print_number(bios_ticks(), 10);
        print("\n");
        return status;
    }
    if (argc >= 3 && equal(argv[1], "ALL")) {
        return run_all(argc, argv);
    }
    print("PROBE EXIT n | WAIT n | TICKS | OVERRUN n | ALL n word...\n");
    return 1;
}
