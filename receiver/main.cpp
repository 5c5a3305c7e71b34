/*
 * Answers an information option if the command line has one, and otherwise runs one reception,
 * whose status becomes the program's.
 */
#include "host.hpp"
#include "recvel.hpp"

namespace {

const bklink::ProgramInfo RECVEL_INFO = {
    "recvel",
    "Usage: recvel\n"
    "\n"
    "Receives one file from an Elektronika BK-0010 that runs its transfer\n"
    "program, on COM1 at 115200/13 (about 8862) bit/s, and stores it, header and\n"
    "data, under the name typed at its prompt (at most 12 characters).  When it\n"
    "says it is ready, start the sending on the BK-0010 and press Enter.\n"
    "%s"
    "\n"
    "  -h, --help     this text\n"
    "  --ports        the serial ports of this machine, and what stands in the way\n"
    "  --version      the version\n"
    "\n"
    "Any other argument is ignored.\n",
    bklink::Host::RECVEL_PORTS_HELP,
    bklink::Host::list_ports,
};

}  // namespace

int main(int argc, char** argv) {
    // Must outlive the reception, which keeps a reference to its system.
    bklink::Host host;
    if (bklink::answer_info_option(argc, argv, RECVEL_INFO, host.system().out)) {
        return bklink::EXIT_DONE;
    }
    // argc and argv stop here, so an argument not answered above has no effect on the reception.
    return bklink::recvel_main(host.system());
}
