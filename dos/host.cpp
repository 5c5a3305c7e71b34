#include "dos/host.hpp"

#include <string_view>

#include "dos/runtime.hpp"
#include "link/port_list.hpp"

namespace bklink {

// DOS has numbers for its errors and no words: "DOS error" and the number,
// for one that no cause below stands for.  (No port problem on DOS carries
// one: the registers are always there to be read.)
const char* os_error_text(int os_error) {
    static char text[32];  // until the next call
    if (os_error == 0) {
        return "";
    }
    char* at = text;
    const Digits digits = decimal(os_error);
    for (const std::string_view part : {std::string_view("DOS error "), digits.view()}) {
        for (const char c : part) {
            *at++ = c;
        }
    }
    *at = '\0';
    return text;
}

// The codes of INT 21h and of its critical errors (which INT 24h fails, so
// that the call returns them).
Cause os_error_cause(int os_error) {
    switch (os_error) {
        case 0:
            return Cause::none;
        case 0x02:  // file not found
            return Cause::no_file;
        case 0x03:  // path not found
            return Cause::no_folder;
        case 0x04:  // too many open files
            return Cause::too_many_open;
        case 0x05:  // access denied: a read-only file, a folder, a full root folder
            return Cause::permission;
        case 0x0F:  // invalid drive
            return Cause::no_drive;
        case 0x13:  // write-protected disk
            return Cause::read_only;
        case 0x15:  // drive not ready
            return Cause::not_ready;
        case 0x17:  // data error (CRC)
        case 0x19:  // seek error
        case 0x1B:  // sector not found
        case 0x1D:  // write fault
        case 0x1E:  // read fault
        case 0x1F:  // general failure
            return Cause::io_error;
        case 0x20:  // sharing violation
        case 0x21:  // lock violation
            return Cause::busy;
        case 0x27:  // disk full (DOS 4; files.cpp gives it to a short write too)
            return Cause::no_space;
        default:
            return Cause::other;
    }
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
        problem = PortProblem{PortFault::no_uart, where, 0, 0, 0, {}, 0};
        return nullptr;
    }
    return uart;
}

namespace {

// The bases of COM1 to COM4 as the BIOS found them at start: the words at
// 0040:0000 to 0040:0006, 0 for none.
constexpr int BIOS_COM_PORTS = 4;

// A base as the programs write it: "3F8h".
struct HexBase {
    char text[6] = {};
    explicit HexBase(std::uint16_t base) {
        static const char digits[] = "0123456789ABCDEF";
        int n = 0;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (base >> shift) & 0xF;
            if (digit != 0 || n != 0 || shift == 0) {
                text[n++] = digits[digit];
            }
        }
        text[n] = 'h';
    }
};

}  // namespace

void Host::list_ports(Console& out) {
    struct Port {
        const char* name;
        int base;
        const char* details;
        const char* setting;
    };
    const Port ports[] = {
        {"COM1", COM1_BASE, "UART at 3F8h", "SENDEL FILE (/COM1), RECVEL"},
        {"COM2", COM2_BASE, "UART at 2F8h", "SENDEL FILE /COM2 (RECVEL: COM1 only)"},
    };
    bool any = false;
    for (const Port& p : ports) {
        const bool answers = uart_answers(static_cast<std::uint16_t>(p.base));
        any = any || answers;
        print_listed_port(out, {p.name, p.details, p.setting,
                                answers ? PortObstacle::none : PortObstacle::no_uart, "", 0});
    }
    for (int i = 0; i < BIOS_COM_PORTS; ++i) {
        const std::uint16_t base = bios_word(static_cast<std::uint32_t>(2 * i));
        if (base != 0) {
            out.print("The BIOS lists COM%d at %s", {i + 1, HexBase(base).text});
            out.print(base == COM1_BASE || base == COM2_BASE
                          ? "\n"
                          : ": the programs use only 3F8h and 2F8h\n");
        }
    }
    if (!any) {
        out.print(
            "No UART answers at 3F8h or 2F8h: the programs need an 8250, 16450 or 16550\n"
            "there (a port on the board or a card set to COM1 or COM2, and on in the\n"
            "BIOS setup), and no resident program that took it over.\n");
    }
}

}  // namespace dos
}  // namespace bklink
