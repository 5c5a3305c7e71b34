// --ports on Linux: the serial ports that sysfs lists, each with what /dev,
// /proc and the lock folder say of it, and where there is none, why that
// may be.  Nothing here opens a device: sysfs attributes, links, stat() and
// access() only.
#pragma once

#include "console.hpp"
#include "system_tree.hpp"

namespace bklink {

// Lists the ttys of /sys/class/tty that stand for hardware (those with a
// `device`): the device, its driver, the UART and its base for the serial
// core's ports or the USB ids and product for an adapter, its
// /dev/serial/by-id name, what stands in the way (the console, no UART
// behind it, no node in /dev, held by a process or a lock file, no
// permission) and the BKLINK_COM1 setting that names it.  Where none of
// them can be used, says so with the usual reasons, each marked where
// `tree` shows it: a USB serial interface that no driver (or only usbfs)
// took, brltty with its udev rules, a virtual machine or WSL.
void list_linux_ports(SystemTree& tree, Console& out);

}  // namespace bklink
