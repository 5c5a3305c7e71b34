// --ports on Linux over made-up trees of sysfs, /dev, /proc and the lock
// folder in a scratch directory: what the guests of the VM suite cannot
// show (brltty, a USB interface that no driver took, WSL, a lock file), and
// every line's parts.
#include "linux_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dir.hpp"
#include "world.hpp"

namespace bklink {
namespace {

namespace fs = std::filesystem;

// A tree laid out as the kernel and udev lay theirs: class and bus
// directories of links into /sys/devices, by-id links into /dev.
class Tree {
  public:
    const fs::path& root() const { return scratch_.path(); }

    // `path` is absolute within the tree. Its leading slash has to go, because joining a path with
    // an absolute one drops the left side: root() / "/dev/ttyS0" would be the real /dev/ttyS0.
    // dir() and link() strip it for the same reason.
    void file(const std::string& path, const std::string& text) {
        const fs::path at = root() / path.substr(1);
        fs::create_directories(at.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // list() reads it. A second call for the same path replaces the text.
        std::ofstream(at) << text;
    }
    void dir(const std::string& path) { fs::create_directories(root() / path.substr(1)); }
    // A relative link at `path` to `target`, both absolute in the tree.
    void link(const std::string& path, const std::string& target) {
        const fs::path at = root() / path.substr(1);
        fs::create_directories(at.parent_path());
        // The link from /sys/class/tty/ttyS0 becomes ../../devices/..., which stays inside the
        // scratch directory; an absolute one would lead to the machine's own /sys. The target need
        // not exist yet, but `at` must not: create_symlink throws on an existing name.
        fs::create_symlink(fs::relative(root() / target.substr(1), at.parent_path()), at);
    }

    // A serial-core tty: its attributes, and its device with a driver.
    void serial_core_tty(const std::string& name, const std::string& device, long type,
                         const std::string& port, const std::string& dev) {
        // The tty's directory lies below its device, `device` points back up to it, and the class
        // entry is only a link. Several ttys can therefore share one device, as ttyS1, ttyS2 and
        // ttyS10 do.
        const std::string dir = device + "/tty/" + name;
        file(dir + "/dev", dev + "\n");
        file(dir + "/type", std::to_string(type) + "\n");
        file(dir + "/io_type", "0\n");
        file(dir + "/port", port + "\n");
        link(dir + "/device", device);
        link("/sys/class/tty/" + name, dir);
    }
    // A USB adapter at 1-1 with its interface 1-1:1.0, and, where `tty` is
    // given, the tty its driver made.
    void usb_adapter(const std::string& ids, const std::string& product,
                     const std::string& interface_class, const std::string& driver,
                     const std::string& tty, const std::string& dev) {
        // The place is fixed, so a tree holds one adapter: a second call would throw at the link
        // for 1-1.
        const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
        // `ids` has the form "0403:6001": four characters, a colon that is skipped, and the rest.
        file(usb + "/idVendor", ids.substr(0, 4) + "\n");
        file(usb + "/idProduct", ids.substr(5) + "\n");
        file(usb + "/product", product + "\n");
        const std::string interface = usb + "/1-1:1.0";
        file(interface + "/bInterfaceClass", interface_class + "\n");
        file(interface + "/bInterfaceSubClass", "00\n");
        link("/sys/bus/usb/devices/1-1", usb);
        link("/sys/bus/usb/devices/1-1:1.0", interface);
        // An interface that no driver took has no `driver` link at all, rather than an empty one.
        if (!driver.empty()) {
            dir("/sys/bus/usb/drivers/" + driver);
            link(interface + "/driver", "/sys/bus/usb/drivers/" + driver);
        }
        // A driver without a tty is a case of its own: usbfs and usbhid take the interface but
        // make no serial port.
        if (tty.empty()) {
            return;
        }
        // The usb-serial port is a device between interface and tty, with its own driver link. The
        // tty's `device` leads here, so the ids lie two directories further up, in 1-1. A tty
        // needs a non-empty `driver`, whose name both driver links use.
        const std::string port = interface + "/" + tty;
        dir("/sys/bus/usb-serial/drivers/" + driver);
        link(port + "/driver", "/sys/bus/usb-serial/drivers/" + driver);
        file(port + "/tty/" + tty + "/dev", dev + "\n");
        link(port + "/tty/" + tty + "/device", port);
        link("/sys/class/tty/" + tty, port + "/tty/" + tty);
    }
    void process(const std::string& pid, const std::string& name) {
        file("/proc/" + pid + "/comm", name + "\n");
    }

    std::string list() {
        testing::StringSink sink;
        {
            // The Console is gone before the collected bytes are returned; the sink outlives it.
            Console out(sink, Encoding::utf8, Buffering::immediate);
            list_linux_ports(*make_system_tree(root().string()), out);
        }
        return sink.bytes;
    }

  private:
    testing::ScratchDir scratch_;
};

// The expected text is cut after each reason, so that a case can insert its "  here:" line
// directly below the reason it supports.
const std::string NONE_FOUND =
    "No serial port that the programs can use was found.  The usual reasons:\n"
    "- a USB adapter that the system sees, but that no driver took\n";
const std::string BRLTTY =
    "- brltty (a braille display service) taking a CH340 or CP210x adapter as it\n"
    "  is plugged in: sudo apt remove brltty\n";
const std::string VM = "- a virtual machine or WSL that the port was not passed through to\n";

TEST(LinuxPorts, EachPortWithItsDriverHardwareObstacleAndSetting) {
    Tree t;
    t.dir("/sys/bus/platform/drivers/serial8250");
    const std::string platform = "/sys/devices/platform/serial8250";
    t.link(platform + "/driver", "/sys/bus/platform/drivers/serial8250");
    // ttyS0 behind the serial core's own port device, as since Linux 6.5.
    const std::string pnp = "/sys/devices/pnp0/00:04";
    t.dir("/sys/bus/pnp/drivers/serial");
    t.link(pnp + "/driver", "/sys/bus/pnp/drivers/serial");
    t.dir("/sys/bus/serial-base");
    // Neither of these two levels has a driver link. The "serial" expected for ttyS0 is the driver
    // of 00:04, two directories above the tty's device.
    t.link(pnp + "/00:04:0/subsystem", "/sys/bus/serial-base");
    t.link(pnp + "/00:04:0/00:04:0.0/subsystem", "/sys/bus/serial-base");
    t.serial_core_tty("ttyS0", pnp + "/00:04:0/00:04:0.0", 4, "0x3F8", "4:64");
    t.serial_core_tty("ttyS1", platform, 4, "0x2F8", "4:65");
    // Ports are expected in numeric order, ttyS2 before ttyS10, where plain string order would
    // reverse them. This one also gets no file under /dev below, hence "no device node".
    t.serial_core_tty("ttyS10", platform, 4, "0x3E8", "4:74");
    // Type 0 is what makes the line say that no UART answers; the ttys of type 4 are shown as
    // 16550A.
    t.serial_core_tty("ttyS2", platform, 0, "0x3E8", "4:66");
    t.file("/sys/class/tty/console/active", "ttyS0 tty0\n");
    t.dir("/sys/class/tty/tty0");  // a virtual console: no device
    t.usb_adapter("0403:6001", "FT232R USB UART", "ff", "ftdi_sio", "ttyUSB0", "188:0");
    t.file("/dev/ttyS0", "");
    t.file("/dev/ttyS1", "");
    t.file("/dev/ttyS2", "");
    t.file("/dev/ttyUSB0", "");
    // With this link present, the setting names it instead of /dev/ttyUSB0. The next test has no
    // such link and expects the plain name.
    t.link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5-if00-port0", "/dev/ttyUSB0");
    t.process("812", "minicom");
    // The number is padded with spaces to ten characters. Its process exists in /proc, so the port
    // is shown as held, yet its setting is still printed.
    t.file("/var/lock/LCK..ttyUSB0", "       812\n");
    t.file("/var/lock/LCK..ttyS1", "     31337\n");  // stale: its process is gone

    EXPECT_EQ(t.list(),
              "/dev/ttyS0: serial, 16550A at 0x3F8; the system console, refused\n"
              "/dev/ttyS1: serial8250, 16550A at 0x2F8; BKLINK_COM1=/dev/ttyS1\n"
              "/dev/ttyS2: serial8250, at 0x3E8; no UART answers there\n"
              "/dev/ttyS10: serial8250, 16550A at 0x3E8; no device node\n"
              "/dev/ttyUSB0: ftdi_sio, USB 0403:6001 FT232R USB UART, "
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5-if00-port0; held by minicom (PID "
              "812); BKLINK_COM1=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5-if00-port0\n");
}

// A USB device names itself, and so does a process: whatever they chose,
// the list shows no escape sequence to the terminal.
TEST(LinuxPorts, NamesFromDevicesAndProgramsShowNoControlCharacters) {
    Tree t;
    // Control bytes are expected in caret notation, the byte plus 0x40: 0x1B becomes ^[ and 0x07
    // becomes ^G. In these literals \x swallows every hex digit that follows, so the next
    // character must not be one.
    t.usb_adapter("0403:6001", "FT232R\x1B[2J\x1B]0;pwned\x07", "ff", "ftdi_sio", "ttyUSB0",
                  "188:0");
    t.file("/dev/ttyUSB0", "");
    t.process("812", "evil\x1B[31m");
    t.file("/var/lock/LCK..ttyUSB0", "       812\n");
    EXPECT_EQ(t.list(),
              "/dev/ttyUSB0: ftdi_sio, USB 0403:6001 FT232R^[[2J^[]0;pwned^G; held by "
              "evil^[[31m (PID 812); BKLINK_COM1=/dev/ttyUSB0\n");
}

// None to use: each usual reason, marked where the tree shows it.
TEST(LinuxPorts, NoneFoundSaysWhyWithWhatThisMachineShows) {
    struct Case {
        const char* what;
        void (*lay_out)(Tree&);
        std::string says;
    };
    const Case cases[] = {
        {"nothing to see", [](Tree&) {}, NONE_FOUND + BRLTTY + VM},
        {"a CH340 that no driver took, brltty installed, in QEMU",
         [](Tree& t) {
             t.usb_adapter("1a86:7523", "USB Serial", "ff", "", "", "");
             // Each of the three reasons gets its own evidence here: the adapter without a driver,
             // the rules file, and the hypervisor flag with the vendor's name.
             t.file("/usr/lib/udev/rules.d/85-brltty.rules", "# brltty\n");
             t.file("/proc/cpuinfo", "flags\t\t: fpu vme hypervisor lahf_lm\n");
             t.file("/sys/class/dmi/id/sys_vendor", "QEMU\n");
         },
         NONE_FOUND + "  here: USB 1a86:7523 USB Serial, no driver\n" + BRLTTY +
             "  here: brltty is installed, its udev rules in "
             "/usr/lib/udev/rules.d/85-brltty.rules\n" +
             VM + "  here: this is a virtual machine (QEMU)\n"},
        {"a CP210x that brltty holds through usbfs, its rules where older systems put them",
         [](Tree& t) {
             t.usb_adapter("10c4:ea60", "CP2102 USB to UART Bridge Controller", "ff", "usbfs", "",
                           "");
             t.file("/lib/udev/rules.d/85-brltty.rules", "# brltty\n");
         },
         NONE_FOUND +
             "  here: USB 10c4:ea60 CP2102 USB to UART Bridge Controller, taken by usbfs\n" +
             BRLTTY +
             "  here: brltty is installed, its udev rules in /lib/udev/rules.d/85-brltty.rules\n" +
             VM},
        {"a USB mouse",
         [](Tree& t) { t.usb_adapter("046d:c077", "USB Optical Mouse", "03", "usbhid", "", ""); },
         NONE_FOUND + BRLTTY + VM},
        {"WSL",
         [](Tree& t) {
             t.file("/proc/version", "Linux version 5.15.90.1-microsoft-standard-WSL2\n");
         },
         NONE_FOUND + BRLTTY + VM + "  here: this is WSL\n"},
        {"only the console and a port without a UART",
         [](Tree& t) {
             // This device has no driver link, so the line starts with the hardware and names no
             // driver. Neither port has a file under /dev, but being the console or lacking a UART
             // is reported ahead of that.
             t.serial_core_tty("ttyS0", "/sys/devices/platform/serial8250", 4, "0x3F8", "4:64");
             t.serial_core_tty("ttyS1", "/sys/devices/platform/serial8250", 0, "0x2F8", "4:65");
             t.file("/sys/class/tty/console/active", "ttyS0\n");
         },
         "/dev/ttyS0: 16550A at 0x3F8; the system console, refused\n"
         "/dev/ttyS1: at 0x2F8; no UART answers there\n\n" +
             NONE_FOUND + BRLTTY + VM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case keeps one layout's evidence out of the next.
        Tree t;
        c.lay_out(t);
        // The whole text is compared, so a "here" line without evidence fails as surely as a
        // missing one.
        EXPECT_EQ(t.list(), c.says);
    }
}

}  // namespace
}  // namespace bklink
