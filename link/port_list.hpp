// --ports: the serial ports of the machine, one a line, as both programs
// list them on every platform.  The platform finds them (host/, dos/); the
// lines are written here, in English like --help, their sibling.
#pragma once

#include <string_view>

#include "console.hpp"

namespace bklink {

// What stands in the way of a port.
enum class PortObstacle {
    none,
    console,        // the system console: refused
    no_uart,        // the kernel lists it, but finds no UART behind it
    no_node,        // no device node for it (nothing made /dev/NAME)
    held,           // another program holds it
    no_permission,  // this user may not open it
};

// One port of the list.  Any field may be "".
struct ListedPort {
    std::string_view device;   // "/dev/ttyUSB0", "COM5"
    std::string_view details;  // "ftdi_sio, USB 0403:6001 FT232R USB UART"
    std::string_view setting;  // "BKLINK_COM1=/dev/ttyUSB0", what makes the programs use it
    PortObstacle obstacle = PortObstacle::none;
    std::string_view holder;  // for held: its name, where known
    long holder_pid = 0;      // and its PID
};

// Whether the programs can use a port that has `obstacle` once the user has
// seen to it (a program to close, a group to join), as against a port that
// is not there to be used.
bool port_usable(PortObstacle obstacle);

// "DEVICE: DETAILS; OBSTACLE; SETTING\n", the setting left out where the port
// cannot be used at all.
void print_listed_port(Console& out, const ListedPort& port);

}  // namespace bklink
