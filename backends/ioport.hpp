// The ioport backend: the UART itself, reached by port input and output at
// its I/O base, as the DOS programs reached it.  `BKLINK_COMn=ioport` asks
// for it.
//
// The register logic and the checks made before the first access are
// written once, against IoSystem: port permission and 8-bit port I/O, a
// sleep, and the few sysfs and proc reads the checks need (SystemTree).
// ioport_linux.cpp implements IoSystem on x86 Linux; the tests put a fake
// in its place, so that no test ever touches a port of the machine it runs
// on.  This header includes no platform header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port_error.hpp"
#include "port_holders.hpp"
#include "system_tree.hpp"
#include "uart.hpp"

namespace bklink::ioport {

// What the backend asks of the system.
class IoSystem {
  public:
    virtual ~IoSystem() = default;

    // ioperm(first, count, 1): 0 or the system's error code (EPERM without
    // root or CAP_SYS_RAWIO).
    virtual int allow_ports(unsigned first, unsigned count) = 0;
    // ioperm(first, count, 0); nothing to report: the process loses the
    // ports at exit in any case.
    virtual void release_ports(unsigned first, unsigned count) = 0;
    // inb / outb.  Only called for ports that allow_ports() granted.
    virtual std::uint8_t in(unsigned port) = 0;
    virtual void out(unsigned port, std::uint8_t value) = 0;
    // nanosleep(): 0, or EINTR when a signal came.
    virtual int sleep_us(long duration_us) = 0;

    // sysfs and /proc, for the checks.
    virtual SystemTree& tree() = 0;
};

// The system's own calls, on x86 Linux.
std::unique_ptr<IoSystem> make_linux_io_system();

// A serial tty of the kernel's serial core that drives the UART at an I/O
// base, as sysfs lists it.
struct KernelTty {
    std::string name;    // "ttyS1"
    std::string device;  // "4:65", as /sys/class/tty/NAME/dev has it
};

// The serial core's ttys at `base`: those under /sys/class/tty whose `port`
// attribute is `base` and whose `io_type` is port I/O.
std::vector<KernelTty> kernel_ttys_at(IoSystem& sys, int base);

// The one of `ttys` that a process holds open (seen in /proc/PID/fd), and
// that process in `holder`, or nullptr when no process that can be looked
// at holds one.
const KernelTty* tty_held_open(IoSystem& sys, const std::vector<KernelTty>& ttys, Holder& holder);

// The UART at `base` (COM1_BASE or COM2_BASE), 8 registers wide.
//
// Opening refuses, before any register is touched, in this order:
// - the port of an active system console (a kernel tty in
//   /sys/class/tty/console/active at this base): PortError(console);
// - no port permission (ioperm fails): PortError(ioport_permission) for EPERM
//   and EACCES, PortError(setup) otherwise, with the system's code;
// - a port whose kernel tty is open in any process: PortError(busy).
//   The kernel's driver touches a closed port's registers only when it
//   probes at boot; an open tty has its interrupts on and takes every
//   received byte, so the two could not share the chip.  Who has a tty
//   open is seen in /proc/PID/fd: as root every process can be looked at;
//   with CAP_SYS_RAWIO alone the descriptors of other users' processes
//   stay hidden, and a port that one of them holds is not seen.
// The device in the PortError (which the port chooser makes the problem of
// its open) is `device` (as configured), followed by the
// kernel tty's path for the console and busy refusals.  Nothing is written
// to the UART at opening: the registers are the link code's alone.
//
// Registers: each read and write is one inb or outb at base + offset, in
// the caller's order.  The chip keeps the line's time itself: THRE and TEMT
// are its own (the link waits for TEMT before sendel's final status:
// link/line.cpp, sender_link::wait_sent).
//
// Waiting: a read of LSR or MSR that repeats the access just before it
// (same register, nothing between) sleeps before it looks again, first
// 100 us, then longer steps up to 500 us: a polling caller spends almost no
// CPU, and a byte at 9600 bit/s (about 1 ms) is still taken before the
// next one can overrun it.  Once a signal has been noted no read waits;
// writes never do, so an interrupted run can still drop RTS.
class IoportUart : public Uart {
  public:
    IoportUart(IoSystem& sys, int base, std::string device);
    ~IoportUart() override;
    IoportUart(const IoportUart&) = delete;
    IoportUart& operator=(const IoportUart&) = delete;

    std::uint8_t read(int offset) override;
    void write(int offset, std::uint8_t value) override;

  private:
    void wait_before_repeat();

    IoSystem& sys_;
    unsigned base_;
    std::string device_;
    int last_read_offset_ = -1;  // the register of the last access if it was a read
    long step_us_ = 0;           // the next wait of a repeated read
};

// The UART at `base` through the system's own calls (x86 Linux:
// ioport_linux.cpp), named `device` (the word that asked for it) in its
// refusals.
std::unique_ptr<Uart> open_system_ioport(int base, const std::string& device);

}  // namespace bklink::ioport
