// The machine the programs run on: its serial ports as BKLINK_COM1 and
// BKLINK_COM2 name them, through the backends the build chose, the
// monotonic tick clock, standard output and input, the system's files and
// the signal handlers' note.
#pragma once

#include <cstdint>
#include <memory>

#include "interrupt.hpp"
#include "monotonic_ticks.hpp"
#include "platform.hpp"
#include "ports.hpp"
#include "program.hpp"
#include "stdio_files.hpp"
#include "terminal_sink.hpp"
#include "tick_clock.hpp"

namespace bklink {

class Host {
  public:
    // What --help says of the ports: BKLINK_COM1 and BKLINK_COM2.
    static constexpr const char* SENDEL_PORTS_HELP =
        "  /COM1, /COM2   the port, COM1 by default; BKLINK_COM1 and BKLINK_COM2 name\n"
        "                 the device that stands for each (/dev/ttyUSB0, COM5, ...)\n";
    static constexpr const char* RECVEL_PORTS_HELP =
        "BKLINK_COM1 names the device that stands for COM1 (/dev/ttyUSB0, COM5, ...).\n";

    // --ports: the serial ports of the machine, found without opening any
    // (host/linux_ports.cpp, host/win32_ports.cpp, host/posix_ports.cpp).
    static void list_ports(Console& out);

    // Also installs the interrupt handlers.
    Host();
    // Writes out what the console still holds.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    System& system() { return system_; }

  private:
    // Before anything else: the closed standard streams given the null
    // device, and the locale's character type taken from the environment
    // (file names are counted in its characters).
    static bool prepare_process();

    bool prepared_ = prepare_process();
    SteadyClock steady_;
    MonotonicTickSource ticks_;
    BiosTickClock clock_;
    StdoutSink stdout_;
    TerminalSink sink_;  // the progress line paced on a terminal
    Console out_;
    ConfiguredPorts ports_;
    std::unique_ptr<Files> files_;
    StdinInput input_;
    SignalNote note_;
    System system_;
};

}  // namespace bklink
