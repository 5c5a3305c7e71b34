// The tty backend's system calls on a POSIX system.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>

#include "tty.hpp"

namespace bklink::tty {

namespace {

// The flags set_raw() sets or clears, and reads back.
constexpr tcflag_t IFLAGS_SET = INPCK | PARMRK;
// With IGNBRK, BRKINT and IGNPAR off, a break or a bad byte is neither dropped nor turned into a
// signal but comes as a PARMRK mark, which TtyUart::decode_one() takes apart. ISTRIP must be off
// too, or a received 0xFF would not come doubled. The rest would alter or swallow data bytes:
// ICRNL turns 0x0D into 0x0A, IXON takes 0x11 and 0x13 for itself.
constexpr tcflag_t IFLAGS_CLEARED =
    IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
// CLOCAL makes the driver ignore carrier detect, so a cable without that line does not hang the
// port up; without CREAD nothing is received.
constexpr tcflag_t CFLAGS_SET = CS8 | CREAD | CLOCAL;
constexpr tcflag_t CFLAGS_CLEARED = PARENB | CSTOPB | HUPCL | CRTSCTS;
// ICANON would hold input back until a line end, ISIG would make a signal of a 0x03 in the data,
// and ECHO would send received bytes back over the line.
constexpr tcflag_t LFLAGS_CLEARED = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

class PosixTtySystem : public TtySystem {
  public:
    // stat() follows links, so a /dev/serial/by-id name yields the numbers of the device behind
    // it, and the device itself is not opened.
    int stat_device(const std::string& path, DeviceId& id) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return errno;
        }
        id.is_char_device = S_ISCHR(st.st_mode);
        id.rdev = static_cast<std::uint64_t>(st.st_rdev);
        // Two devpts mounts can each have a pty with the same rdev; the file system's number tells
        // them apart.
        id.fs = static_cast<std::uint64_t>(st.st_dev);
        return 0;
    }

    // Where the file does not exist the stream reads as empty, so the caller gets an empty list
    // and not an error.
    std::string active_consoles() override {
        std::ifstream list("/sys/class/tty/console/active");
        return {std::istreambuf_iterator<char>(list), std::istreambuf_iterator<char>()};
    }

    // Closed or redirected streams are left out; /dev/null is a character device too, but isatty()
    // rules it out. One terminal on all three streams is listed three times.
    std::vector<DeviceId> standard_terminals() override {
        std::vector<DeviceId> terminals;
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) == 1) {
                terminals.push_back({true, static_cast<std::uint64_t>(st.st_rdev),
                                     static_cast<std::uint64_t>(st.st_dev)});
            }
        }
        return terminals;
    }

    SystemTree& tree() override { return *tree_; }

    int open(const std::string& path, int& fd) override {
        int opened = -1;
        const int error = restarting([&] {
            // O_NONBLOCK keeps the open from waiting for a carrier, and it stays on: read() and
            // write() below count on EAGAIN. O_NOCTTY keeps the port from becoming this process's
            // controlling terminal.
            opened = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            return opened;
        });
        if (error == 0) {
            fd = opened;
        }
        return error;
    }

    void close(int fd) override {
        // Not retried after EINTR: the descriptor is gone either way.
        ::close(fd);
    }

    int check_terminal(int fd) override { return ::isatty(fd) == 1 ? 0 : ENOTTY; }

    bool is_pty_master(int fd) override {
        // ptsname_r() fails for anything but a master (glibc asks TIOCGPTN,
        // which a slave refuses).
        char slave[128];
        return ::ptsname_r(fd, slave, sizeof slave) == 0;
    }

    bool is_controlling_terminal(int fd) override {
        // Only for the controlling terminal does it give a session.
        return ::tcgetsid(fd) != -1;
    }

    int take_exclusive(int fd) override {
        // TIOCEXCL keeps other opens out but not root's; the lock is seen
        // by every program that asks, root or not.
        const int error = restarting([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
        // Another holder of the lock is reported as EBUSY, as an open refused by TIOCEXCL is.
        if (error == EWOULDBLOCK) {
            return EBUSY;
        }
        if (error != 0) {
            return error;
        }
        // If this fails the lock is still held; it goes when the caller closes the descriptor.
        return restarting([&] { return ::ioctl(fd, TIOCEXCL); });
    }

    // Undoes TIOCEXCL only: the flock() lock ends with the close that follows.
    void release_exclusive(int fd) override { ::ioctl(fd, TIOCNXCL); }

    int set_raw(int fd) override {
        termios settings{};
        if (const int error = restarting([&] { return ::tcgetattr(fd, &settings); }); error != 0) {
            return error;
        }
        settings.c_iflag = (settings.c_iflag & ~IFLAGS_CLEARED) | IFLAGS_SET;
        // With OPOST on, a 0x0A sent could go out as 0x0D 0x0A.
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        // CSIZE is a field of several bits, so it is emptied before CS8 goes in. Bits outside the
        // masks stay as they were.
        settings.c_cflag = (settings.c_cflag & ~(CSIZE | CFLAGS_CLEARED)) | CFLAGS_SET;
        settings.c_lflag &= ~LFLAGS_CLEARED;
        settings.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN for no data, 0 for a hang-up
        settings.c_cc[VTIME] = 0;
        if (const int error = restarting([&] { return ::tcsetattr(fd, TCSANOW, &settings); });
            error != 0) {
            return error;
        }
        // tcsetattr() succeeds when any one change took.
        termios now{};
        if (const int error = restarting([&] { return ::tcgetattr(fd, &now); }); error != 0) {
            return error;
        }
        // The masks hold both the flags that must be on and those that must be off, so one
        // comparison checks both: a driver that stayed at CS7 or kept CRTSCTS fails it, and the
        // caller gets EINVAL.
        const bool kept = (now.c_iflag & (IFLAGS_SET | IFLAGS_CLEARED)) == IFLAGS_SET &&
                          (now.c_cflag & (CSIZE | CFLAGS_SET | CFLAGS_CLEARED)) == CFLAGS_SET &&
                          (now.c_lflag & LFLAGS_CLEARED) == 0;
        return kept ? 0 : EINVAL;
    }

    int set_rate(int fd, long rate_bps) override { return driver::set_rate(fd, rate_bps); }
    int get_rate(int fd, long& rate_bps) override { return driver::get_rate(fd, rate_bps); }
    // The error is dropped: a port that refuses the mode still works, with its usual delay.
    void request_low_latency(int fd) override { driver::request_low_latency(fd); }
    bool counts_cts_changes(int fd) override { return driver::counts_cts_changes(fd); }
    int cts_changes(int fd, std::uint64_t& count) override {
        return driver::cts_changes(fd, count);
    }
    int rx_trigger(int fd, int& bytes) override { return driver::rx_trigger(fd, bytes); }
    int set_rx_trigger(int fd, int bytes) override { return driver::set_rx_trigger(fd, bytes); }

    // An ENOTTY or EINVAL from here is how TtyUart's constructor learns that a device, such as a
    // pty, has no modem lines.
    int modem_status(int fd, bool& cts) override {
        int status = 0;
        if (const int error = restarting([&] { return ::ioctl(fd, TIOCMGET, &status); });
            error != 0) {
            return error;
        }
        cts = (status & TIOCM_CTS) != 0;
        return 0;
    }

    int set_modem_lines(int fd, unsigned which, bool on) override {
        int status = 0;
        if ((which & lines::RTS) != 0) {
            status |= TIOCM_RTS;
        }
        if ((which & lines::DTR) != 0) {
            status |= TIOCM_DTR;
        }
        // TIOCMBIS and TIOCMBIC touch only the lines named in status: RTS alone leaves DTR as it
        // is.
        return restarting([&] { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &status); });
    }

    int output_queue(int fd, std::size_t& bytes) override {
        int queued = 0;
        if (const int error = restarting([&] { return ::ioctl(fd, TIOCOUTQ, &queued); });
            error != 0) {
            return error;
        }
        // Keeps a negative answer from becoming a huge unsigned count.
        bytes = queued > 0 ? static_cast<std::size_t>(queued) : 0;
        return 0;
    }

    int drain(int fd) override {
        // Not restarted: EINTR is how a signal ends the wait.
        return ::tcdrain(fd) == 0 ? 0 : errno;
    }

    int overrun_count(int fd, std::uint64_t& count) override {
        return driver::overrun_count(fd, count);
    }

    // No data is the error EAGAIN; success with got at 0 means the tty hung up.
    int read(int fd, std::uint8_t* buffer, std::size_t size, std::size_t& got) override {
        ssize_t n = -1;
        const int error = restarting([&] {
            n = ::read(fd, buffer, size);
            return n < 0 ? -1 : 0;
        });
        if (error == 0) {
            got = static_cast<std::size_t>(n);
        }
        return error;
    }

    // Taking only part is a success: if 6 of 10 bytes fit and the next call gives EAGAIN, written
    // is 6 and the result 0. The caller keeps the other 4.
    int write(int fd, const std::uint8_t* data, std::size_t size, std::size_t& written) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;  // full: the rest waits in THR
                }
                return errno;
            }
            done += static_cast<std::size_t>(n);
        }
        written = done;
        return 0;
    }

    int wait_input(int fd, long timeout_us, bool& ready) override {
        short revents = 0;
        if (const int error = driver::poll_us(fd, POLLIN, timeout_us, revents); error != 0) {
            return error;
        }
        if ((revents & POLLNVAL) != 0) {
            return EBADF;
        }
        // With POLLIN the read that follows takes what is left and then
        // finds the hang-up; without it there is nothing to take.
        if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLIN) == 0) {
            return EIO;
        }
        ready = (revents & POLLIN) != 0;
        return 0;
    }

    int wait_output(int fd, int timeout_ms) override {
        pollfd watched{fd, POLLOUT, 0};
        const int ready = ::poll(&watched, 1, timeout_ms);
        if (ready < 0) {
            return errno;
        }
        // Here 0 means that there is room, so a time-out needs a code of its own; wait_for_room()
        // polls again on it, as on EINTR, after looking for a signal.
        if (ready == 0) {
            return ETIMEDOUT;
        }
        if ((watched.revents & POLLNVAL) != 0) {
            return EBADF;
        }
        // Unlike in wait_input(), a hang-up counts even beside a ready flag: output has nobody
        // left to reach.
        if ((watched.revents & (POLLHUP | POLLERR)) != 0) {
            return EIO;
        }
        return 0;
    }

    int sleep_us(long duration_us) override {
        // Splits the time so that the nanoseconds stay below one second: 1,500,000 us gives 1 s
        // and 500,000,000 ns.
        const timespec duration{duration_us / 1'000'000, (duration_us % 1'000'000) * 1000};
        return ::nanosleep(&duration, nullptr) == 0 ? 0 : errno;
    }

  private:
    std::unique_ptr<SystemTree> tree_ = make_system_tree();
};

}  // namespace

std::unique_ptr<TtySystem> make_posix_tty_system() {
    return std::make_unique<PosixTtySystem>();
}

std::unique_ptr<Uart> open_system_tty(const std::string& path, TickSchedule& ticks) {
    // The calls keep no state of their own: one set serves every device.
    static PosixTtySystem sys;
    // The UART goes on calling sys, which as a static outlasts this function. A refused device
    // makes the constructor throw PortError, so the result is never null. Passing the schedule
    // also selects the longer input wait, 20 ms instead of 5.
    return std::make_unique<TtyUart>(sys, path, &ticks);
}

}  // namespace bklink::tty
