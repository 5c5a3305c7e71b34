// The driver extras on POSIX systems other than Linux: the rate through
// cfsetspeed(), no low-latency mode, no counters, no FIFO trigger, and
// poll() in whole milliseconds.
//
// Where speed_t is the rate itself (the BSDs, macOS) any rate is asked for
// as it is; elsewhere the nearest B constant is, and the read-back then
// shows how far off that is.
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "tty.hpp"

namespace bklink::tty::driver {

namespace {

struct StandardRate {
    speed_t speed;
    long rate_bps;
};

constexpr StandardRate STANDARD_RATES[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},     {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},   {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200}, {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

constexpr bool SPEED_IS_RATE = B9600 == 9600 && B38400 == 38400;

speed_t speed_for(long rate_bps) {
    if constexpr (SPEED_IS_RATE) {
        return static_cast<speed_t>(rate_bps);
    }
    const StandardRate* nearest = std::begin(STANDARD_RATES);
    for (const StandardRate& r : STANDARD_RATES) {
        if (std::labs(r.rate_bps - rate_bps) < std::labs(nearest->rate_bps - rate_bps)) {
            nearest = &r;
        }
    }
    return nearest->speed;
}

long rate_of(speed_t speed) {
    if constexpr (SPEED_IS_RATE) {
        return static_cast<long>(speed);
    }
    for (const StandardRate& r : STANDARD_RATES) {
        if (r.speed == speed) {
            return r.rate_bps;
        }
    }
    return 0;
}

int get_settings(int fd, termios& settings) {
    return restarting([&] { return ::tcgetattr(fd, &settings); });
}

}  // namespace

int set_rate(int fd, long rate_bps) {
    termios settings{};
    if (const int error = get_settings(fd, settings); error != 0) {
        return error;
    }
    const speed_t speed = speed_for(rate_bps);
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) {
        return errno;
    }
    return restarting([&] { return ::tcsetattr(fd, TCSANOW, &settings); });
}

int get_rate(int fd, long& rate_bps) {
    termios settings{};
    if (const int error = get_settings(fd, settings); error != 0) {
        return error;
    }
    rate_bps = rate_of(::cfgetospeed(&settings));
    return 0;
}

int request_low_latency(int /*fd*/) {
    return ENOTTY;
}

int overrun_count(int /*fd*/, std::uint64_t& /*count*/) {
    return ENOTTY;
}

bool counts_cts_changes(int /*fd*/) {
    return false;
}

int cts_changes(int /*fd*/, std::uint64_t& /*count*/) {
    return ENOTTY;
}

int rx_trigger(int /*fd*/, int& /*bytes*/) {
    return ENOENT;
}

int set_rx_trigger(int /*fd*/, int /*bytes*/) {
    return ENOENT;
}

int poll_us(int fd, short events, long timeout_us, short& revents) {
    pollfd watched{fd, events, 0};
    const long timeout_ms = (timeout_us + 999) / 1000;  // rounded up: never before the time
    if (::poll(&watched, 1, static_cast<int>(timeout_ms)) < 0) {
        return errno;
    }
    revents = watched.revents;
    return 0;
}

}  // namespace bklink::tty::driver
