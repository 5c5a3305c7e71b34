/*
 * Builds one line of the serial port list out of a ListedPort, piece by piece, and decides which
 * obstacles still leave a port usable. The printing asks that same decision whether to end with
 * the setting.
 */
#include "port_list.hpp"

namespace bklink {

bool port_usable(PortObstacle obstacle) {
    return obstacle == PortObstacle::none || obstacle == PortObstacle::held ||
           obstacle == PortObstacle::no_permission;
}

void print_listed_port(Console& out, const ListedPort& port) {
    out.print("%s", {PrintArg::shown(port.device)});
    if (!port.details.empty()) {
        out.print(": %s", {PrintArg::shown(port.details)});
    }
    switch (port.obstacle) {
        case PortObstacle::none:
            break;
        case PortObstacle::console:
            out.print("; the system console, refused");
            break;
        case PortObstacle::no_uart:
            out.print("; no UART answers there");
            break;
        case PortObstacle::no_node:
            out.print("; no device node");
            break;
        case PortObstacle::held:
            // A PID of 0 means the holder is not known: the name is then left out as well, even if
            // the field holds one.
            if (port.holder_pid != 0) {
                out.print("; held by %s (PID %s)",
                          {PrintArg::shown(port.holder), decimal(port.holder_pid).view()});
            } else {
                out.print("; held by another program");
            }
            break;
        case PortObstacle::no_permission:
            out.print("; no permission: add yourself to the dialout group and log in again");
            break;
    }
    // The setting comes after the obstacle: a held port can still end in ";
    // BKLINK_COM1=/dev/ttyUSB0", while console, no_uart and no_node drop it even when the field is
    // filled.
    if (port_usable(port.obstacle) && !port.setting.empty()) {
        out.print("; %s", {PrintArg::shown(port.setting)});
    }
    out.print("\n");
}

}  // namespace bklink
