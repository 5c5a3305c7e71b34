/*
 * Carries the BK-0010's bytes and CTS over a stream socket and turns what comes back into line
 * events. Outgoing data is escaped in send() and pushed out by send_whole(), which set_cts()
 * shares; incoming bytes pass from receive() through the decoder, and line changes among them
 * update the RTS state that delivered() rests on. Once the far end is found gone, the socket is
 * closed and later calls see the line as not open. The two free functions make the listener and
 * take the connection whose descriptor a NullmodemLine can then own.
 */
#include "tools/bk0010sim/nullmodem.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bk0010sim {

namespace {

constexpr std::uint8_t ESCAPE = 0xFF;
constexpr std::uint8_t CTS_BIT = 0x01;  // in a pair towards DOSBox

}  // namespace

std::size_t NullmodemDecoder::decode(const std::uint8_t* data, std::size_t size,
                                     LineEvent* events) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (escape_pending_) {
            escape_pending_ = false;
            events[n++] = b == ESCAPE ? LineEvent{LineEvent::Kind::data, ESCAPE}
                                      : LineEvent{LineEvent::Kind::lines, b};
        } else if (b == ESCAPE) {
            escape_pending_ = true;
        } else {
            events[n++] = {LineEvent::Kind::data, b};
        }
    }
    return n;
}

NullmodemLine::NullmodemLine(int socket_fd) : fd_(socket_fd) {
    const int on = 1;
    // Fails with EOPNOTSUPP on a socketpair, which has no Nagle to turn off.
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

NullmodemLine::~NullmodemLine() {
    close_socket();
}

void NullmodemLine::close_socket() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Forgetting the descriptor makes a second call harmless: the destructor also runs after
        // hang_up(), and by then the number could belong to another open file.
        fd_ = -1;
    }
    open_ = false;
}

int NullmodemLine::send_whole(const std::uint8_t* data, std::size_t size) {
    // A blocking stream socket takes a few bytes whole: a pair goes out in
    // one segment.  A longer run may be cut by a signal, and goes on.
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by
        // default kills the tool instead of returning EPIPE.
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            // DOSBox has quit: the line is gone, as receive() would find.
            if (error == EPIPE || error == ECONNRESET) {
                close_socket();
            }
            return error;
        }
        if (n == 0) {
            return EPIPE;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int NullmodemLine::send(const std::uint8_t* data, std::size_t size, std::size_t& sent) {
    sent = 0;
    if (!open_) {
        return EPIPE;
    }
    std::vector<std::uint8_t> escaped;
    // The worst case is a run of nothing but FF, where every byte is doubled.
    escaped.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        escaped.push_back(data[i]);
        if (data[i] == ESCAPE) {
            escaped.push_back(ESCAPE);
        }
    }
    if (const int e = send_whole(escaped.data(), escaped.size()); e != 0) {
        return e;
    }
    sent = size;
    // An empty send leaves the flag alone, since there is no byte for the program to take.
    sent_since_rts_fell_ = sent_since_rts_fell_ || size > 0;
    return 0;
}

int NullmodemLine::send_byte(std::uint8_t byte) {
    std::size_t sent = 0;
    return send(&byte, 1, sent);
}

int NullmodemLine::set_cts(bool on) {
    if (!open_) {
        return EPIPE;
    }
    const std::uint8_t pair[] = {ESCAPE, on ? CTS_BIT : std::uint8_t{0}};
    return send_whole(pair, sizeof pair);
}

int NullmodemLine::receive(LineEvent* events, std::size_t max, std::size_t& count) {
    count = 0;
    if (!open_ || max == 0) {
        return 0;
    }
    std::uint8_t buffer[256];
    // Reading no more than `max` bytes keeps the decoder within `events`, as it needs room for one
    // event per byte read.
    const std::size_t want = max < sizeof buffer ? max : sizeof buffer;
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == ECONNRESET) {
            close_socket();  // DOSBox has gone without a goodbye
            return 0;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
    if (n == 0) {
        close_socket();
        return 0;
    }
    // `count` can be 0 here with the line still open, when the read held only the first half of a
    // pair.
    count = decoder_.decode(buffer, static_cast<std::size_t>(n), events);
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i].kind == LineEvent::Kind::lines) {
            lines_ = events[i].value;
            sent_since_rts_fell_ = sent_since_rts_fell_ && rts();
        }
    }
    return 0;
}

int listen_loopback(int& fd, std::uint16_t& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return errno;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(s);
        return error;
    }
    // Read back from the socket, so a request for port 0 returns the port the system picked. The
    // caller owns `fd` from here on.
    port = ntohs(address.sin_port);
    fd = s;
    return 0;
}

int accept_within(int listen_fd, int timeout_ms, int& fd) {
    pollfd p{listen_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return errno;
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    const int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
        return errno;
    }
    fd = s;
    return 0;
}

}  // namespace bk0010sim
