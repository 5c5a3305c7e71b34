// What a Linux serial driver has beyond POSIX termios: the exact line rate
// through termios2, low-latency mode and the counters, through the kernel's
// own headers; what sysfs says of the driver (its name, a USB adapter's
// latency timer, an 8250's FIFO trigger); and ppoll().  This file must not
// include <termios.h>: its struct termios and the kernel's clash.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "tty.hpp"

namespace bklink::tty::driver {

namespace {

template <typename Arg>
int restarting_ioctl(int fd, unsigned long request, Arg* arg) {
    return restarting([&] { return ::ioctl(fd, request, arg); });
}

// The sysfs directory of the tty that `fd` is open on
// (/sys/dev/char/MAJOR:MINOR, a link to the tty's class device); "" when
// fstat() fails.
std::string sysfs_dir(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return "";
    }
    return "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
           std::to_string(minor(st.st_rdev));
}

// Opens a sysfs attribute (O_RDONLY, O_WRONLY).  0 or the error code.
int open_attribute(const std::string& path, int flags, int& fd) {
    return restarting([&] { return fd = ::open(path.c_str(), flags | O_CLOEXEC); });
}

// A sysfs attribute's text, up to its first line end.  0 or the error code.
int read_attribute(const std::string& path, std::string& text) {
    int fd = -1;
    if (const int error = open_attribute(path, O_RDONLY, fd); error != 0) {
        return error;
    }
    char buffer[64];
    ssize_t n = -1;
    const int error = restarting([&] { return n = ::read(fd, buffer, sizeof buffer); });
    ::close(fd);
    if (error == 0) {
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        text.assign(got.substr(0, got.find('\n')));
    }
    return error;
}

// A sysfs attribute as a whole number.  0, the error code, or EINVAL for
// text that is not one.
int read_number(const std::string& path, long& number) {
    std::string text;
    if (const int error = read_attribute(path, text); error != 0) {
        return error;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) {
        return EINVAL;
    }
    number = value;
    return 0;
}

int write_attribute(const std::string& path, const std::string& text) {
    int fd = -1;
    if (const int error = open_attribute(path, O_WRONLY, fd); error != 0) {
        return error;
    }
    ssize_t n = -1;
    int error = restarting([&] { return n = ::write(fd, text.data(), text.size()); });
    if (error == 0 && static_cast<std::size_t>(n) != text.size()) {
        error = EIO;
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    return error;
}

// The name of the driver that the tty's device is bound to ("ftdi_sio",
// "serial8250"), or "".
std::string driver_name(const std::string& dir) {
    char target[256];
    const ssize_t n = ::readlink((dir + "/device/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "";
    }
    const std::string link(target, static_cast<std::size_t>(n));
    return link.substr(link.rfind('/') + 1);
}

// The driver's counters of line events (TIOCGICOUNT).
int line_counters(int fd, serial_icounter_struct& counters) {
    counters = {};
    return restarting_ioctl(fd, TIOCGICOUNT, &counters);
}

// A counter as the unsigned count that it wraps as.
std::uint64_t counted(int counter) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(counter));
}

}  // namespace

// termios2 with BOTHER takes any rate in bit/s (8862 for the divisor 13),
// where <termios.h> knows only the B constants.
int set_rate(int fd, long rate_bps) {
    termios2 settings{};
    if (const int error = restarting_ioctl(fd, TCGETS2, &settings); error != 0) {
        return error;
    }
    // BOTHER in both the output (CBAUD) and the input (CIBAUD) field: the
    // rates are then c_ospeed and c_ispeed as given.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
    settings.c_ospeed = static_cast<speed_t>(rate_bps);
    settings.c_ispeed = static_cast<speed_t>(rate_bps);
    return restarting_ioctl(fd, TCSETS2, &settings);
}

int get_rate(int fd, long& rate_bps) {
    termios2 settings{};
    if (const int error = restarting_ioctl(fd, TCGETS2, &settings); error != 0) {
        return error;
    }
    rate_bps = static_cast<long>(settings.c_ospeed);
    return 0;
}

int request_low_latency(int fd) {
    // ASYNC_LOW_LATENCY makes the 8250 driver push each byte on at once and
    // ftdi_sio drop its latency timer from 16 ms to 1 ms, which is also
    // how soon a CTS change is seen.
    serial_struct serial{};
    if (const int error = restarting_ioctl(fd, TIOCGSERIAL, &serial); error != 0) {
        return error;
    }
    const auto low_latency = static_cast<int>(ASYNC_LOW_LATENCY);
    if ((serial.flags & low_latency) != 0) {
        return 0;
    }
    serial.flags |= low_latency;
    return restarting_ioctl(fd, TIOCSSERIAL, &serial);
}

int overrun_count(int fd, std::uint64_t& count) {
    // The line discipline only logs an overrun ("input overrun(s)"); it
    // puts no mark in the data, so the counters are the one place that
    // shows it.  overrun counts bytes the UART lost, buf_overrun bytes the
    // driver's buffer had no room for.
    serial_icounter_struct counters;
    if (const int error = line_counters(fd, counters); error != 0) {
        return error;
    }
    count = counted(counters.overrun) + counted(counters.buf_overrun);
    return 0;
}

// ftdi_sio takes modem status from the two status bytes that the adapter
// puts in front of every packet it sends, at least one packet per latency
// timer period when there is no data, and counts each CTS change it sees;
// its TIOCMGET is a request to the adapter.  With the timer at 1 ms (the
// low-latency request sets it) the count is at most a millisecond behind
// the line, as TIOCMGET's own answer is.  Other drivers are not trusted
// with it: the 8250 counts modem changes only with its modem-status
// interrupt on, which CLOCAL leaves off, and pl2303 and ch341 answer
// TIOCMGET from what they hold without a request anyway.
bool counts_cts_changes(int fd) {
    const std::string dir = sysfs_dir(fd);
    if (dir.empty() || driver_name(dir) != "ftdi_sio") {
        return false;
    }
    long latency_ms = 0;
    return read_number(dir + "/device/latency_timer", latency_ms) == 0 && latency_ms <= 1;
}

int cts_changes(int fd, std::uint64_t& count) {
    serial_icounter_struct counters;
    if (const int error = line_counters(fd, counters); error != 0) {
        return error;
    }
    count = counted(counters.cts);
    return 0;
}

// The 8250 driver's rx_trig_bytes (kernel 4.1 and later), for a 16550A or
// better: the FIFO's trigger in bytes.  Writing it rounds down to a level
// the chip has.
int rx_trigger(int fd, int& bytes) {
    const std::string dir = sysfs_dir(fd);
    if (dir.empty()) {
        return ENOENT;
    }
    long value = 0;
    if (const int error = read_number(dir + "/rx_trig_bytes", value); error != 0) {
        return error;
    }
    bytes = static_cast<int>(value);
    return 0;
}

int set_rx_trigger(int fd, int bytes) {
    const std::string dir = sysfs_dir(fd);
    if (dir.empty()) {
        return ENOENT;
    }
    return write_attribute(dir + "/rx_trig_bytes", std::to_string(bytes));
}

int poll_us(int fd, short events, long timeout_us, short& revents) {
    pollfd watched{fd, events, 0};
    const timespec timeout{timeout_us / 1'000'000, (timeout_us % 1'000'000) * 1000};
    if (::ppoll(&watched, 1, &timeout, nullptr) < 0) {
        return errno;
    }
    revents = watched.revents;
    return 0;
}

}  // namespace bklink::tty::driver
