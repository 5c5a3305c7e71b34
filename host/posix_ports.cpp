// --ports on a POSIX system other than Linux: no list to read the ports
// from without opening them.
#include "host.hpp"

namespace bklink {

void Host::list_ports(Console& out) {
    out.print(
        "This system keeps no list of its serial ports that can be read without\n"
        "opening them: look for tty devices in /dev.\n");
}

}  // namespace bklink
