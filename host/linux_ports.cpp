/*
 * Builds the list of serial ports in two passes over a SystemTree, then prints it. The first pass
 * picks from sysfs the ttys that have hardware behind them, describes them and notes obstacles
 * that sysfs or a missing node reveal. The second adds the by-id link and, for ports still without
 * an obstacle, looks for a holder and checks permission; it relies on the obstacles set by the
 * first. If no port turns out usable, the usual reasons are printed, with whatever evidence the
 * tree gives for them.
 */
#include "linux_ports.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "port_holders.hpp"
#include "port_list.hpp"

namespace bklink {

namespace {

// These prefixes end in a slash because entry names are appended to them directly.
constexpr char SYS_TTY[] = "/sys/class/tty/";
constexpr char BY_ID[] = "/dev/serial/by-id/";
constexpr char USB_DEVICES[] = "/sys/bus/usb/devices/";

// The serial core's `type` (include/uapi/linux/serial_core.h): 0 is
// PORT_UNKNOWN, no UART found where the port should be.
constexpr long PORT_UNKNOWN = 0;
// Its `io_type` for port I/O.
constexpr long UPIO_PORT = 0;

// Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole string comes back. An
// empty path, as from a link that did not resolve, thus stays empty.
std::string base_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Gives "" for a path directly under the root as well as for one without a slash, which is what
// ends the climb in usb_details(): "/sys/devices" gives "/sys", and that gives "".
std::string parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "" : path.substr(0, slash);
}

// The UART the serial core names by its `type`.
std::string uart_name(long type) {
    switch (type) {
        case 1:
            return "8250";
        case 2:
            return "16450";
        case 3:
            return "16550";
        case 4:
            return "16550A";
        case 6:
            return "16650";
        case 7:
            return "16650V2";
        case 8:
            return "16750";
        case 10:
            return "16C950";
        default:
            return "UART type " + std::to_string(type);
    }
}

// Puts the digits in front from the lowest up: 1016 gives 8, then F, then 3, so "0x3F8". The test
// for empty text lets zero still yield one digit. `base` must not be negative, since the remainder
// indexes the digits.
std::string hex_base(long base) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (long rest = base; rest != 0 || text.empty(); rest /= 16) {
        text.insert(text.begin(), digits[rest % 16]);
    }
    return "0x" + text;
}

// "USB 0403:6001 FT232R USB UART" for the USB device above `dir` (a sysfs
// device directory), or "".
std::string usb_details(SystemTree& tree, std::string dir) {
    // A tty's device is usually an interface or something below it, without idVendor of its own,
    // so the climb goes on until a directory has one.
    for (; !dir.empty(); dir = parent(dir)) {
        const std::string vendor = trimmed(tree.read_text(dir + "/idVendor"));
        if (vendor.empty()) {
            continue;
        }
        std::string text = "USB " + vendor + ":" + trimmed(tree.read_text(dir + "/idProduct"));
        if (const std::string product = trimmed(tree.read_text(dir + "/product"));
            !product.empty()) {
            text += " " + product;
        }
        return text;
    }
    return "";
}

// Names as a person counts them: ttyS2 before ttyS10.
bool before(const std::string& a, const std::string& b) {
    // The index where the trailing digits start: 4 for ttyS10, the full size for a name without
    // them, and 0 for one of digits only, again by npos wrapping.
    const auto digits_at = [](const std::string& s) {
        return s.find_last_not_of("0123456789") + 1;
    };
    const std::size_t da = digits_at(a);
    const std::size_t db = digits_at(b);
    // Numbers are compared only where both names have one after the same prefix; other pairs fall
    // back to plain string order.
    if (a.compare(0, da, b, 0, db) != 0 || da == a.size() || db == b.size()) {
        return a < b;
    }
    return std::strtol(a.c_str() + da, nullptr, 10) < std::strtol(b.c_str() + db, nullptr, 10);
}

// One port as it is gathered: hardware_ttys() fills all but `by_id` and `holder`, and
// look_at_users() adds those and may replace an obstacle of `none`. A holder with pid 0 means that
// nobody was found.
struct Found {
    std::string name;    // ttyUSB0
    std::string number;  // 188:0, from sysfs
    std::string details;
    std::string by_id;  // /dev/serial/by-id/..., or ""
    PortObstacle obstacle = PortObstacle::none;
    Holder holder;
};

std::vector<Found> hardware_ttys(SystemTree& tree) {
    std::vector<std::string> names = tree.list_dir(SYS_TTY);
    std::sort(names.begin(), names.end(), before);
    std::vector<std::string> consoles;
    {
        const std::string active = tree.read_text(std::string(SYS_TTY) + "console/active");
        std::size_t at = 0;
        while ((at = active.find_first_not_of(" \n", at)) != std::string::npos) {
            // For a last name with no separator after it `end` is npos: substr() then takes the
            // rest, and the next search starts at npos and ends the loop.
            const std::size_t end = active.find_first_of(" \n", at);
            consoles.push_back(active.substr(at, end - at));
            at = end;
        }
    }
    std::vector<Found> found;
    for (const std::string& name : names) {
        const std::string dir = SYS_TTY + name;
        std::string device = tree.real_path(dir + "/device");
        if (device.empty()) {
            continue;  // a virtual console, a pty's, the console's own
        }
        // Since Linux 6.5 the serial core puts a port and a controller of
        // its own (the serial-base bus) between a tty and its hardware.
        while (base_name(tree.real_path(device + "/subsystem")) == "serial-base") {
            device = parent(device);
        }
        Found f;
        f.name = name;
        f.number = trimmed(tree.read_text(dir + "/dev"));
        f.details = base_name(tree.real_path(device + "/driver"));
        const long type = sysfs_number(tree.read_text(dir + "/type"));
        std::string hardware = usb_details(tree, device);
        // The USB ids and product say more than a UART type, so the type is named only for a port
        // with no USB device above it.
        if (hardware.empty() && type > PORT_UNKNOWN) {
            hardware = uart_name(type);
        }
        if (sysfs_number(tree.read_text(dir + "/io_type")) == UPIO_PORT) {
            if (const long base = sysfs_number(tree.read_text(dir + "/port")); base > 0) {
                // With the UART named before it this reads "16550A at 0x3F8"; with nothing known
                // it starts at "at".
                hardware += (hardware.empty() ? "at " : " at ") + hex_base(base);
            }
        }
        if (!hardware.empty()) {
            f.details += (f.details.empty() ? "" : ", ") + hardware;
        }
        const std::string node = "/dev/" + name;
        // The first match wins, so a console is reported as such even if its UART type is unknown
        // or its node is missing.
        if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) {
            f.obstacle = PortObstacle::console;
        } else if (type == PORT_UNKNOWN) {
            f.obstacle = PortObstacle::no_uart;
        } else if (tree.real_path(node).empty()) {
            f.obstacle = PortObstacle::no_node;
        }
        found.push_back(f);
    }
    return found;
}

// What /dev, /proc and the lock folder say of each port that is there.
void look_at_users(SystemTree& tree, std::vector<Found>& found) {
    std::vector<std::string> numbers;
    numbers.reserve(found.size());
    for (const Found& f : found) {
        // Ports already ruled out get an empty number instead of being skipped, so that holders[i]
        // below still belongs to found[i].
        numbers.push_back(f.obstacle == PortObstacle::none ? f.number : "");
    }
    const std::vector<Holder> holders = holders_of(tree, numbers);
    const std::vector<std::string> links = tree.list_dir(BY_ID);
    for (std::size_t i = 0; i < found.size(); ++i) {
        Found& f = found[i];
        const std::string node = "/dev/" + f.name;
        for (const std::string& link : links) {
            // The links are matched by the node they resolve to. This comes before the obstacle
            // test so that a port that can't be used still shows its by-id name; of several links
            // to one node the last listed is kept.
            if (tree.real_path(BY_ID + link) == node) {
                f.by_id = BY_ID + link;
            }
        }
        if (f.obstacle != PortObstacle::none) {
            continue;
        }
        f.holder = holders[i];
        // The lock file is consulted only when no process was found with the port. Permission
        // comes last, so a port that is both held and forbidden is reported as held.
        if (f.holder.pid == 0) {
            f.holder = lock_holder(tree, lock_file_for(node));
        }
        if (f.holder.pid != 0) {
            f.obstacle = PortObstacle::held;
        } else if (tree.may_read_write(node) != 0) {
            f.obstacle = PortObstacle::no_permission;
        }
    }
}

// A USB interface of a serial adapter's (the CDC ACM class, or the chips'
// makers: FTDI, Silicon Labs, Prolific, QinHeng) that no tty came of.
std::vector<std::string> orphan_usb_serial(SystemTree& tree) {
    static const char* const makers[] = {"0403", "10c4", "067b", "1a86"};
    std::vector<std::string> seen;
    for (const std::string& name : tree.list_dir(USB_DEVICES)) {
        // Interfaces have names such as 1-2:1.0, while a device's own has no colon.
        if (name.find(':') == std::string::npos) {
            continue;  // a device, not one of its interfaces
        }
        const std::string dir = tree.real_path(USB_DEVICES + name);
        if (dir.empty()) {
            continue;
        }
        const std::string usb = parent(dir);
        const std::string vendor = trimmed(tree.read_text(usb + "/idVendor"));
        const std::string interface_class = trimmed(tree.read_text(dir + "/bInterfaceClass"));
        const bool acm =
            interface_class == "02" && trimmed(tree.read_text(dir + "/bInterfaceSubClass")) == "02";
        const bool maker =
            std::find(std::begin(makers), std::end(makers), vendor) != std::end(makers);
        // A maker's id alone is not enough: the interface must also be of the vendor-specific
        // class ff, as these makers' other products may have interfaces of other kinds.
        if (!acm && !(maker && interface_class == "ff")) {
            continue;
        }
        const std::vector<std::string> inside = tree.list_dir(dir);
        // Drivers differ in where the tty appears: in a `tty` folder of the interface, or as a
        // child such as ttyUSB0.
        const bool has_tty = std::any_of(inside.begin(), inside.end(), [](const std::string& n) {
            return n == "tty" || n.compare(0, 3, "tty") == 0;
        });
        if (has_tty) {
            continue;
        }
        const std::string driver = base_name(tree.real_path(dir + "/driver"));
        seen.push_back(usb_details(tree, usb) +
                       (driver.empty() ? ", no driver" : ", taken by " + driver));
    }
    return seen;
}

// brltty's udev rules, where its package put them.
std::string brltty_rules(SystemTree& tree) {
    for (const char* path :
         {"/usr/lib/udev/rules.d/85-brltty.rules", "/lib/udev/rules.d/85-brltty.rules"}) {
        if (!tree.read_text(path).empty()) {
            return path;
        }
    }
    return "";
}

// "WSL", "a virtual machine (QEMU)", or "" for neither that is seen.
std::string virtual_machine(SystemTree& tree) {
    const std::string version = tree.read_text("/proc/version");
    // The first letter is left out so that both "Microsoft" and "microsoft" match.
    if (version.find("icrosoft") != std::string::npos || version.find("WSL") != std::string::npos) {
        return "WSL";
    }
    const std::string vendor = trimmed(tree.read_text("/sys/class/dmi/id/sys_vendor"));
    const std::string cpus = tree.read_text("/proc/cpuinfo");
    // The vendor name alone proves nothing, as real machines have one too; the processor flag
    // decides, and the vendor only adds to the text.
    if (cpus.find(" hypervisor") == std::string::npos) {
        return "";
    }
    return vendor.empty() ? "a virtual machine" : "a virtual machine (" + vendor + ")";
}

// The general reasons are printed in any case; a "here:" line follows one only where the tree
// bears it out.
void explain_none(SystemTree& tree, Console& out) {
    out.print("No serial port that the programs can use was found.  The usual reasons:\n");
    out.print("- a USB adapter that the system sees, but that no driver took\n");
    for (const std::string& usb : orphan_usb_serial(tree)) {
        out.print("  here: %s\n", {PrintArg::shown(usb)});
    }
    out.print(
        "- brltty (a braille display service) taking a CH340 or CP210x adapter as it\n"
        "  is plugged in: sudo apt remove brltty\n");
    if (const std::string rules = brltty_rules(tree); !rules.empty()) {
        out.print("  here: brltty is installed, its udev rules in %s\n", {rules});
    }
    out.print("- a virtual machine or WSL that the port was not passed through to\n");
    if (const std::string machine = virtual_machine(tree); !machine.empty()) {
        out.print("  here: this is %s\n", {PrintArg::shown(machine)});
    }
}

}  // namespace

void list_linux_ports(SystemTree& tree, Console& out) {
    std::vector<Found> found = hardware_ttys(tree);
    look_at_users(tree, found);
    bool any_usable = false;
    for (const Found& f : found) {
        const std::string device = "/dev/" + f.name;
        std::string details = f.details;
        if (!f.by_id.empty()) {
            details += (details.empty() ? "" : ", ") + f.by_id;
        }
        // The by-id name is preferred for the setting because it goes with the adapter, whereas
        // ttyUSB numbers can change when adapters are plugged in again.
        const std::string setting = "BKLINK_COM1=" + (f.by_id.empty() ? device : f.by_id);
        print_listed_port(out,
                          {device, details, setting, f.obstacle, f.holder.program, f.holder.pid});
        any_usable = any_usable || port_usable(f.obstacle);
    }
    // Also reached when ports were listed but none is usable; the blank line then sets the reasons
    // apart from the list.
    if (!any_usable) {
        if (!found.empty()) {
            out.print("\n");
        }
        explain_none(tree, out);
    }
}

}  // namespace bklink

#include "host.hpp"

namespace bklink {

void Host::list_ports(Console& out) {
    // The temporary from make_system_tree() lives until the end of this statement, so the
    // reference holds for the whole listing.
    list_linux_ports(*make_system_tree(), out);
}

}  // namespace bklink
