/*
 * Runs a UART on virtual time: an access to a live line first advances SimClock, which runs the
 * events now due, and only then touches the registers. A byte written to THR goes to
 * start_shift(), which schedules shift_done() one frame later; that hands the byte to the peer and
 * starts the one waiting in THR. The peer's hooks get the UART itself and answer through arrive(),
 * which fills RBR. Scheduled events hold a plain pointer to their UART, so it must outlive them.
 */
#include "sim8250.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace bklink::sim {

// --- SimClock ---

void SimClock::advance(std::int64_t ns) {
    const std::int64_t target = now_ns_ + ns;
    while (!events_.empty() && events_.front().when_ns <= target) {
        std::pop_heap(events_.begin(), events_.end(), later);
        // Taken out of the heap before it runs, because the action may schedule more events and so
        // move the vector's storage. Those due by `target` still run in this loop.
        Event due = std::move(events_.back());
        events_.pop_back();
        now_ns_ = std::max(now_ns_, due.when_ns);
        due.action();
    }
    now_ns_ = target;
    if (now_ns_ > deadline_ns_) {
        throw SimDeadline();
    }
}

void SimClock::at(std::int64_t when_ns, std::function<void()> action) {
    // A moment already reached runs the action inside this call, before the caller goes on.
    if (when_ns <= now_ns_) {
        action();
        return;
    }
    events_.push_back({when_ns, next_seq_++, std::move(action)});
    std::push_heap(events_.begin(), events_.end(), later);
}

// --- SimTickSource ---

namespace {

// Nanoseconds times the tick rate's numerator can pass 64 bits.
__extension__ using Wide = __int128;

std::int64_t ns_to_tick(std::int64_t ns) {
    return static_cast<std::int64_t>(static_cast<Wide>(ns) * TICK_HZ_NUM /
                                     (static_cast<Wide>(TICK_HZ_DEN) * 1000000000));
}

std::int64_t tick_to_ns(std::int64_t tick) {
    // The first nanosecond that belongs to `tick`.
    const Wide scaled = static_cast<Wide>(tick) * TICK_HZ_DEN * 1000000000;
    // Rounded up, as ns_to_tick() rounds down: a plain division could land in the tick before.
    return static_cast<std::int64_t>((scaled + TICK_HZ_NUM - 1) / TICK_HZ_NUM);
}

}  // namespace

SimTickSource::SimTickSource(SimClock& clock, std::uint32_t start_tick, std::int64_t phase_ns,
                             std::int64_t read_ns)
    : clock_(clock), origin_ns_(tick_to_ns(start_tick) + phase_ns), read_ns_(read_ns) {}

std::int64_t SimTickSource::absolute_tick(std::int64_t ns) const {
    return ns_to_tick(origin_ns_ + ns);
}

BiosReading SimTickSource::read() {
    // The cost is paid first, so a loop that only polls the tick clock still moves time on and
    // meets the deadline.
    clock_.advance(read_ns_);
    return day_.reading_at(absolute_tick(clock_.now_ns()));
}

// Counts tick boundaries crossed, not whole ticks elapsed: if time 0 lies late in a tick, the
// count reaches 1 soon after.
std::int32_t SimTickSource::ticks_at(std::int64_t ns) const {
    return static_cast<std::int32_t>(absolute_tick(ns) - absolute_tick(0));
}

std::int32_t SimTickSource::ticks_since_start() const {
    return ticks_at(clock_.now_ns());
}

// --- Sim8250 ---

Sim8250::Sim8250(SimClock& clock, const SimTickSource& ticks, std::int64_t access_ns)
    : clock_(clock), ticks_(ticks), access_ns_(access_ns) {}

void Sim8250::record(SimEvent::Kind kind, int offset, std::uint8_t value) {
    if (kind == SimEvent::line_byte) {
        line_.push_back(value);
    }
    if (!keep_log_) {
        return;
    }
    // Three equal LSR reads in a row become one entry with count 3, which keeps the time of the
    // first.
    if (kind == SimEvent::read && !log_.empty()) {
        SimEvent& last = log_.back();
        if (last.kind == SimEvent::read && last.offset == offset && last.value == value) {
            ++last.count;
            return;
        }
    }
    log_.push_back({kind, offset, value, clock_.now_ns(), ticks_.ticks_since_start(), 1});
}

// A latch of 0 counts as 65536, which also keeps rate_bps() from dividing by zero.
int Sim8250::divisor() const {
    const int d = registers_.divisor_latch();
    return d == 0 ? 65536 : d;
}

std::int64_t Sim8250::frame_ns() const {
    // Widened before multiplying: at divisor 65536 the product is 655,360,000,000,000.
    return static_cast<std::int64_t>(10) * divisor() * 1000000000LL / UART_CLOCK_BPS;
}

bool Sim8250::thre() const {
    return !thr_full_ && clock_.now_ns() >= thr_busy_until_ns_;
}

void Sim8250::lose_line(std::string device, int os_error) {
    lost_device_ = std::move(device);
    problem_ = PortProblem{PortFault::lost, lost_device_, os_error, 0, 0, {}, 0};
    lost_ = true;
}

std::uint8_t Sim8250::read(int offset) {
    if (lost_) {
        return 0;
    }
    clock_.advance(access_ns_);
    std::uint8_t value = 0;
    if (const std::optional<std::uint8_t> kept = registers_.read(offset)) {
        value = *kept;
    } else if (offset == reg::RBR) {
        value = rbr_;
        dr_ = false;
    } else if (offset == reg::LSR) {
        value = static_cast<std::uint8_t>((dr_ ? bits::LSR_DR : 0) | (oe_ ? bits::LSR_OE : 0) |
                                          (fe_ ? bits::LSR_FE : 0) | (thre() ? bits::LSR_THRE : 0) |
                                          (thre() && !shifting_ ? bits::LSR_TEMT : 0));
        // The error flags are reported once, so a program must test them in the same value in
        // which it looks for DR.
        oe_ = false;
        fe_ = false;
    } else if (offset == reg::MSR) {
        value = cts_ ? bits::MSR_CTS : 0;
    }
    record(SimEvent::read, offset, value);
    return value;
}

void Sim8250::write(int offset, std::uint8_t value) {
    if (lost_) {
        return;
    }
    clock_.advance(access_ns_);
    record(SimEvent::write, offset, value);
    // Fetched before the write replaces it, since the peer needs both values to see an edge on
    // RTS.
    const std::uint8_t old_mcr = registers_.mcr();
    if (registers_.write(offset, value)) {
        if (offset == reg::MCR) {
            record(SimEvent::mcr, reg::MCR, value);
            if (peer_ != nullptr) {
                peer_->on_mcr(*this, old_mcr, value);
            }
        }
        return;
    }
    if (offset != reg::THR) {
        return;
    }
    // An idle shifter takes the byte directly and THR stays free, so a second byte can be written
    // at once.
    if (!shifting_) {
        start_shift(value);
    } else {
        thr_ = value;  // a byte written over a full THR replaces it, as on the chip
        thr_full_ = true;
    }
}

void Sim8250::start_shift(std::uint8_t byte) {
    shifting_ = true;
    record(SimEvent::line_byte, reg::THR, byte);
    if (peer_ != nullptr) {
        peer_->on_byte_start(*this, byte);
    }
    // The frame time is fixed here: a divisor changed during the byte affects the next one only.
    clock_.after(frame_ns(), [this, byte] { shift_done(byte); });
}

void Sim8250::shift_done(std::uint8_t byte) {
    shifting_ = false;
    if (peer_ != nullptr) {
        peer_->on_byte(*this, byte);
    }
    if (thr_full_) {
        // Cleared before the next byte starts, so THR can take another while this one shifts. No
        // virtual time passes between the two frames.
        thr_full_ = false;
        start_shift(thr_);
    }
}

void Sim8250::arrive(std::uint8_t byte, bool framing_error) {
    if (dr_) {
        oe_ = true;
    }
    rbr_ = byte;
    dr_ = true;
    // Describes the newest byte only, whereas OE stays set until LSR is read.
    fe_ = framing_error;
}

std::vector<std::uint8_t> Sim8250::mcr_history() const {
    std::vector<std::uint8_t> out;
    for (const SimEvent& e : log_) {
        if (e.kind == SimEvent::mcr) {
            out.push_back(e.value);
        }
    }
    return out;
}

// --- SimPorts ---

Sim8250& SimPorts::uart(int base) {
    // The map holds pointers, so a UART keeps its address as other bases are added.
    auto& slot = uarts_[base];
    if (!slot) {
        slot = std::make_unique<Sim8250>(clock_, ticks_, access_ns_);
    }
    return *slot;
}

// Does not fail, so `problem` is left alone. Opening a base again gives the same UART, its state
// kept.
Uart* SimPorts::open(int base, PortProblem& /*problem*/) {
    opened_.push_back(base);
    return &uart(base);
}

}  // namespace bklink::sim
