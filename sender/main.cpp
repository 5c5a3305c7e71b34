/*
 * Answers an information option if the command line has one, and otherwise hands the whole command
 * line to the transfer, whose status becomes the program's.
 */
#include "host.hpp"
#include "sendel.hpp"

namespace {

const bklink::ProgramInfo SENDEL_INFO = {
    "sendel",
    "Usage: sendel FILE [/COM1 | /COM2] [/RATE]\n"
    "\n"
    "Sends FILE to an Elektronika BK-0010 that runs its transfer program.\n"
    "FILE's own name, after its folders, is at most 12 characters, its extension\n"
    "(from the first dot) at most 4: a .pbk file is sent as the program image it\n"
    "holds, a .tbk file as a text (without its CR bytes), any other file as it is.\n"
    "\n"
    "%s"
    "  /RATE          the line rate in bit/s, 9600 by default; at most /19200\n"
    "  -h, --help     this text\n"
    "  --ports        the serial ports of this machine, and what stands in the way\n"
    "  --version      the version\n"
    "\n"
    "Without arguments it shows its usage text and ends with status 1.\n",
    bklink::Host::SENDEL_PORTS_HELP,
    bklink::Host::list_ports,
};

}  // namespace

int main(int argc, char** argv) {
    bklink::Host host;
    // Has to come before sendel_main, which takes argv[1] as a file name: --help has 6 characters
    // and no dot, so it would pass the name checks and be opened as a file.
    if (bklink::answer_info_option(argc, argv, SENDEL_INFO, host.system().out)) {
        return bklink::EXIT_DONE;
    }
    return bklink::sendel_main(argc, argv, host.system());
}
