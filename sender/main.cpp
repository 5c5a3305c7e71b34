#include "link/backends/system_ports.hpp"
#include "link/interrupt.hpp"
#include "sender/sendel.hpp"

int main(int argc, char** argv) {
    using namespace bklink;
    install_interrupt_handlers();
    MonotonicTickSource ticks;
    BiosTickClock clock(ticks);
    StdoutSink sink;
    Console out(sink, stdout_encoding(), stdout_buffering(), stdout_line_end());
    const std::unique_ptr<Ports> ports = make_system_ports();
    StdioFiles files;
    System sys{*ports, clock, out, files};
    const int status = sendel_main(argc, argv, sys);
    out.flush();
    return status;
}
