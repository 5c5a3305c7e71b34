// timeout_lateness: how long after the tick that ends it each receive
// time-out of the link ends, on a pty through the tty backend, on the
// host's clock.  Part of bench/bench.sh; not a test.
//
//   timeout_lateness [COUNT]          (default 20 of each kind)
//
// A pty's far end that never sends: every wait of recvel's data byte (10
// ticks) and of sendel's sync answer (10 ticks) ends by its time-out.  The
// lateness of one is the time from the start of the tick that the tick
// clock shows when it has ended to its end.  Each wait starts at a random
// point of a tick.  Prints "kind median max" in microseconds, one line each.
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console.hpp"
#include "interrupt.hpp"
#include "line.hpp"
#include "monotonic_ticks.hpp"
#include "tick_clock.hpp"
#include "tty.hpp"
#include "uart.hpp"
#include "world.hpp"

namespace {

using namespace bklink;

// The host's monotonic clock, remembering its first reading: the tick
// source's origin.
class OriginClock : public MicrosecondClock {
  public:
    std::int64_t now_us() override {
        const std::int64_t now = steady_.now_us();
        if (origin_us < 0) {
            origin_us = now;
        }
        return now;
    }
    std::int64_t origin_us = -1;

  private:
    SteadyClock steady_;
};

// Microseconds from the origin to the start of tick `n`, rounded up.
std::int64_t tick_start_us(std::int64_t n) {
    return (ticks_to_ns(n) + 999) / 1000;
}

struct Figures {
    std::int64_t median;
    std::int64_t max;
};

Figures figures(std::vector<std::int64_t> late) {
    std::sort(late.begin(), late.end());
    return {late[late.size() / 2], late.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("timeout_lateness: openpty");
        return 1;
    }
    const std::string path = ::ttyname(slave);
    ::close(slave);

    OriginClock host;
    MonotonicTickSource source(host);
    BiosTickClock clock(source);
    std::unique_ptr<Uart> uart;
    try {
        uart = tty::open_system_tty(path, source);
    } catch (const PortError&) {
        std::fprintf(stderr, "timeout_lateness: cannot open %s\n", path.c_str());
        return 1;
    }
    testing::OnePort ports(*uart);
    testing::StringSink nowhere;
    Console out(nowhere, Encoding::utf8, Buffering::immediate);
    testing::NoteByHand never;
    Line line(ports, clock, out, never);
    line.uart_write(reg::MCR, 0);

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> phase_us(0, 54'000);
    const auto lateness = [&](auto wait) {
        std::vector<std::int64_t> late;
        for (int i = 0; i < count; ++i) {
            ::usleep(static_cast<useconds_t>(phase_us(random)));
            if (wait() != XFER_TIMEOUT) {
                std::fputs("timeout_lateness: a byte came on a line that sends none\n", stderr);
                std::exit(1);
            }
            const std::int64_t end_us = host.now_us() - host.origin_us;
            const std::int64_t tick = source.read().ticks_since_midnight;
            late.push_back(end_us - tick_start_us(tick));
        }
        return figures(late);
    };
    const Figures recv = lateness([&] {
        int byte = 0;
        int status = 0;
        return receiver_link::in_port(line, &byte, RECVEL_DATA_TIMEOUT_TICKS, &status);
    });
    const Figures send = lateness([&] {
        int byte = 0;
        return sender_link::in_port(line, &byte);
    });
    std::printf("recvel_data %lld %lld\n", static_cast<long long>(recv.median),
                static_cast<long long>(recv.max));
    std::printf("sendel_answer %lld %lld\n", static_cast<long long>(send.median),
                static_cast<long long>(send.max));
    ::close(master);
    return 0;
}
