/*
 * Carries bytes between the simulated BK-0010 and the program over a pseudo-terminal, with both
 * ends open in this process. Construction leaves the line raw at rate 0, and look() then polls for
 * the program setting a rate. Sending and receiving use the non-blocking master and report
 * "nothing moved just now" as success with a count of 0, so the caller tries again later.
 * delivered() checks the slave's unread bytes instead.
 */
#include "tools/bk0010sim/pty_line.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tools/bk0010sim/failure.hpp"
#include "tools/bk0010sim/pty_rate.hpp"

namespace bk0010sim {

PtyLine::PtyLine() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        fail("posix_openpt", errno);
    }
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        fail("grantpt/unlockpt", errno);
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        fail("ptsname", errno);
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        fail("cannot open " + slave_path_, errno);
    }
    if (const int e = make_line_raw_without_rate(master_); e != 0) {
        fail("cannot set the line raw", e);
    }
    if (const int e = read_line_rate(master_, rate_bps_); e != 0) {
        fail("cannot read the line's rate", e);
    }
}

PtyLine::~PtyLine() {
    close_pair();
}

void PtyLine::close_pair() {
    // Setting each end to -1 lets the destructor run this again after hang_up() without closing a
    // reused descriptor.
    for (int* end : {&master_, &slave_}) {
        if (*end >= 0) {
            ::close(*end);
            *end = -1;
        }
    }
}

void PtyLine::look() {
    if (master_ >= 0 && read_line_rate(master_, rate_bps_) == 0) {
        // Latches: a later rate of 0 does not clear it.
        line_set_ = line_set_ || rate_bps_ != 0;
    }
}

void PtyLine::hang_up() {
    // Must come before the close, since look() skips a closed master.
    look();
    close_pair();
}

int PtyLine::send(const std::uint8_t* data, std::size_t size, std::size_t& sent) {
    sent = 0;
    const ssize_t n = ::write(master_, data, size);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? 0 : errno;
    }
    sent = static_cast<std::size_t>(n);
    return 0;
}

int PtyLine::receive(LineEvent* events, std::size_t max, std::size_t& count) {
    count = 0;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(master_, buf, std::min(max, sizeof buf));
    if (n < 0) {
        // EIO: nobody holds the slave open just now, which is no end: the
        // tool holds it too.
        return errno == EAGAIN || errno == EINTR || errno == EIO ? 0 : errno;
    }
    count = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < count; ++i) {
        events[i] = {LineEvent::Kind::data, buf[i]};
    }
    return 0;
}

bool PtyLine::delivered(std::int64_t now_ns) {
    int unread = 0;
    if (::ioctl(slave_, FIONREAD, &unread) != 0 || unread > 0) {
        // Unread bytes restart the wait: empty at 5.00 s, unread at 5.05 s, empty from 5.06 s
        // gives true from 5.16 s.
        empty_since_ns_ = 0;
        return false;
    }
    if (empty_since_ns_ == 0) {
        empty_since_ns_ = now_ns;
    }
    return now_ns - empty_since_ns_ >= SETTLE_NS;
}

int PtyLine::set_cts(bool /*on*/) {
    return ENOTSUP;
}

}  // namespace bk0010sim
