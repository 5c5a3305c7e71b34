#include "host.hpp"

#include <clocale>
#include <cstdlib>

#include "interrupt.hpp"
#include "platform.hpp"

namespace bklink {

bool Host::prepare_process() {
    open_closed_standard_streams();
    // Only the character type: numbers and messages keep the C locale's.
    // A locale that this system lacks leaves the C one, in which each byte
    // of a name counts as a character.
    static_cast<void>(std::setlocale(LC_CTYPE, ""));
    return true;
}

// Nothing before the body touches a port or standard input, so the handlers
// are in place before anything that a signal should end.
Host::Host()
    : ticks_(steady_),
      clock_(ticks_),
      // A terminal is where output is written at once.
      sink_(stdout_, steady_, stdout_buffering() == Buffering::immediate),
      out_(sink_, stdout_encoding(), stdout_buffering(), stdout_line_end()),
      ports_(system_port_backends(ticks_), [](const char* name) { return std::getenv(name); }),
      files_(make_system_files()),
      system_{ports_, clock_, out_, *files_, input_, note_} {
    install_interrupt_handlers();
}

Host::~Host() {
    out_.flush();
}

}  // namespace bklink
