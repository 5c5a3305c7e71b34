// The machine the DOS programs run on: COM1 and COM2 by port I/O, the tick
// clock over the BIOS count, handle 1 as the console in code page 866,
// DOS handles for the files and standard input, and Ctrl-C and Ctrl-Break
// as the interruption.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos/bios_ticks.hpp"
#include "dos/console.hpp"
#include "dos/files.hpp"
#include "dos/ioport_uart.hpp"
#include "link/program.hpp"

namespace bklink::dos {

// Standard input, handle 0, as a DOS C library reads it in text mode: CR
// LF comes as "\n", and Ctrl-Z (or the end of a redirected file) is the
// end of input.  From the screen DOS hands over a line once Enter is
// pressed, echoed as it is typed.
class StdinInput : public Input {
  public:
    int get() override;

  private:
    static constexpr std::size_t BUFFER = 128;  // the longest line DOS takes

    bool ended_ = false;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    char buffer_[BUFFER] = {};
};

// Ctrl-C and Ctrl-Break, as runtime.hpp notes them: the POSIX number of
// SIGINT, as the other platforms give both keys, so the status is 130.
class BreakNote : public Interruption {
  public:
    int pending() const override;
};

// The UART at 0x3F8 (COM1) and at 0x2F8 (COM2), each by port I/O.  A base
// where no UART answers, or any other base, is refused (PortFault::no_uart).
// The chip's LSR shows TEMT as it is, and sendel waits for it before its
// final status (link/line.cpp, sender_link::wait_sent): nothing is waited
// for as the program ends.
class ComPorts : public Ports {
  public:
    Uart* open(int base, PortProblem& problem) override;

  private:
    IoportUart com1_{COM1_BASE};
    IoportUart com2_{COM2_BASE};
};

// Everything a program run touches, put together as the hosted Host does
// (host/host.hpp).  Built first of all in main(): the tick clock starts
// there.  As it goes, the console's last block is written.
class Host {
  public:
    // What --help says of the ports: the UARTs themselves.
    static constexpr const char* SENDEL_PORTS_HELP =
        "  /COM1, /COM2   the port: the UART at 3F8h or at 2F8h, COM1 by default\n";
    static constexpr const char* RECVEL_PORTS_HELP = "COM1 is the UART at 3F8h.\n";

    // --ports: the UARTs at 3F8h and 2F8h, whether each answers (without
    // changing anything in it), and the COM ports the BIOS found at start.
    static void list_ports(Console& out);

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    System& system() { return system_; }

  private:
    BiosTicks ticks_;
    BiosTickClock clock_{ticks_};
    ConsoleSink sink_;
    // The sink makes CR LF of "\n" and gathers 512-byte blocks for a file,
    // so the console hands it each print at once.
    Console out_{sink_, Encoding::cp866, Buffering::immediate};
    ComPorts ports_;
    DosFiles files_;
    StdinInput input_;
    BreakNote note_;
    System system_{ports_, clock_, out_, files_, input_, note_};
};

}  // namespace bklink::dos

namespace bklink {
// The programs' main() (sender/main.cpp, receiver/main.cpp) runs on the
// Host of the platform it is built for.
using Host = dos::Host;
}  // namespace bklink
