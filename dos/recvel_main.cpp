// RECVEL.COM: recvel on DOS, the 8250 of COM1 (3F8h) by port I/O.
#include "dos/host.hpp"
#include "receiver/recvel.hpp"

namespace {

// Gives the receiver its DOS entry: main() builds the host, answers an information option from
// this text, or else runs recvel_main() on the host's System and returns its status.
const bklink::ProgramInfo RECVEL_INFO = {
    "recvel",
    "Usage: RECVEL\n"
    "\n"
    "Receives one file from an Elektronika BK-0010 that runs its transfer\n"
    "program, on COM1 (the UART at 3F8h) at 115200/13 (about 8862) bit/s, and\n"
    "stores it, header and data, under the name typed at its prompt (at most 12\n"
    "characters).  When it says it is ready, start the sending on the BK-0010\n"
    "and press Enter.  Ctrl-C or Ctrl-Break ends it, keeping what has come.\n"
    "\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Any other argument is ignored.\n",
};

}  // namespace

int main(int argc, char** argv) {
    // A local, so both returns below destroy it and write out the console; dos::exit() called in
    // between would skip that, as it runs only registered static destructors.
    bklink::dos::Host host;
    // Gets only the console, so this path opens no port and leaves no UART to wait for.
    if (bklink::answer_info_option(argc, argv, RECVEL_INFO, host.system().out)) {
        return bklink::EXIT_DONE;
    }
    return bklink::recvel_main(host.system());
}
