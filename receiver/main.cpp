#include <iostream>

#include "link/backends/system_ports.hpp"
#include "link/interrupt.hpp"
#include "receiver/recvel.hpp"

int main() {
    using namespace bklink;
    install_interrupt_handlers();
    MonotonicTickSource ticks;
    BiosTickClock clock(ticks);
    StdoutSink sink;
    Console out(sink, stdout_encoding(), stdout_buffering(), stdout_line_end());
    const std::unique_ptr<Ports> ports = make_system_ports();
    StdioFiles files;
    System sys{*ports, clock, out, files};
    const int status = recvel_main(sys, std::cin);
    out.flush();
    return status;
}
