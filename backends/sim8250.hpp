// A simulated 8250 on a virtual clock, with a scripted BK-0010 at the other
// end of its line.  Tests and the demonstration run whole programs on it:
// nothing here reads real time.
//
// Time moves only when the program touches the machine: every register
// access and every tick-clock read costs `access_ns` of virtual time, and
// events that the peer scheduled run when their moment has come.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip_registers.hpp"
#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink::sim {

// About what one ISA-bus port access took.
constexpr std::int64_t DEFAULT_ACCESS_NS = 10'000;

class SimDeadline : public std::runtime_error {
  public:
    SimDeadline() : std::runtime_error("the simulated run went past its deadline") {}
};

class SimClock {
  public:
    std::int64_t now_ns() const { return now_ns_; }
    // Moves time on by `ns`, running every event that falls due, in order.
    void advance(std::int64_t ns);
    // Runs `action` once time has reached `when_ns` (at once if it has).
    void at(std::int64_t when_ns, std::function<void()> action);
    void after(std::int64_t delay_ns, std::function<void()> action) {
        at(now_ns_ + delay_ns, std::move(action));
    }
    // Time past which advance() throws SimDeadline: a run that waits
    // forever ends instead of hanging its test.
    void set_deadline(std::int64_t deadline_ns) { deadline_ns_ = deadline_ns; }

  private:
    // Pending events as a heap, earliest first; events due at the same
    // moment run in the order they were made.
    struct Event {
        std::int64_t when_ns;
        std::uint64_t seq;
        std::function<void()> action;
    };
    static bool later(const Event& a, const Event& b) {
        return a.when_ns != b.when_ns ? a.when_ns > b.when_ns : a.seq > b.seq;
    }

    std::int64_t now_ns_ = 0;
    std::int64_t deadline_ns_ = std::numeric_limits<std::int64_t>::max();
    std::vector<Event> events_;
    std::uint64_t next_seq_ = 0;
};

// A BIOS-style tick counter over the virtual clock.  Time 0 of the clock
// lies `phase_ns` into tick `start_tick` after midnight.
class SimTickSource : public BiosTickSource {
  public:
    explicit SimTickSource(SimClock& clock, std::uint32_t start_tick = 0, std::int64_t phase_ns = 0,
                           std::int64_t read_ns = DEFAULT_ACCESS_NS);
    BiosReading read() override;
    // Ticks since clock time 0: what the program's tick_clock() gives now.
    std::int32_t ticks_since_start() const;
    std::int32_t ticks_at(std::int64_t ns) const;

  private:
    std::int64_t absolute_tick(std::int64_t ns) const;

    SimClock& clock_;
    std::int64_t origin_ns_;  // clock time 0, in ns since midnight
    std::int64_t read_ns_;
    BiosDay day_;  // day 0 begins at the midnight before start_tick
};

class Sim8250;

// The BK-0010's side of the line.  Every hook runs at its moment of
// virtual time and may drive the UART's line inputs.
class SimPeer {
  public:
    virtual ~SimPeer() = default;
    // The program changed MCR (RTS is bits::MCR_RTS).
    virtual void on_mcr(Sim8250& /*uart*/, std::uint8_t /*old_value*/, std::uint8_t /*value*/) {}
    // A byte's start bit has gone out.
    virtual void on_byte_start(Sim8250& /*uart*/, std::uint8_t /*byte*/) {}
    // A byte has reached the peer whole.
    virtual void on_byte(Sim8250& /*uart*/, std::uint8_t /*byte*/) {}
};

// One entry of the UART's log.
struct SimEvent {
    enum Kind { read, write, line_byte, mcr };
    Kind kind;
    int offset;           // register offset (read, write)
    std::uint8_t value;   // value read or written, the byte, or the new MCR
    std::int64_t ns;      // virtual time of the first occurrence
    std::int32_t tick;    // the program's tick count then
    std::uint32_t count;  // identical reads in a row are kept as one entry
};

class Sim8250 : public Uart {
  public:
    Sim8250(SimClock& clock, const SimTickSource& ticks,
            std::int64_t access_ns = DEFAULT_ACCESS_NS);

    std::uint8_t read(int offset) override;
    void write(int offset, std::uint8_t value) override;
    const PortProblem* problem() const override { return lost_ ? &problem_ : nullptr; }

    // --- the line side, for the peer and the test ---
    // The device goes away, as a pulled USB adapter does: problem() says
    // PortFault::lost with `device` and `os_error`, and from then on reads
    // give 0 and writes do nothing.
    void lose_line(std::string device, int os_error);
    void attach(SimPeer* peer) { peer_ = peer; }
    void set_cts(bool on) { cts_ = on; }
    bool cts() const { return cts_; }
    bool rts() const { return registers_.rts(); }
    std::uint8_t mcr() const { return registers_.mcr(); }
    // A byte from the BK-0010 lands in RBR now.  If the last one has not
    // been taken it is lost and OE is set.
    void arrive(std::uint8_t byte, bool framing_error = false);
    // THRE reads as clear until `until_ns`, as if THR were still busy.
    void keep_thr_busy_until(std::int64_t until_ns) { thr_busy_until_ns_ = until_ns; }
    int divisor() const;
    long rate_bps() const { return UART_CLOCK_BPS / divisor(); }
    // Time one 10-bit frame takes at the divisor now set.
    std::int64_t frame_ns() const;
    SimClock& clock() { return clock_; }

    // --- what happened ---
    // The register log is kept unless turned off: a long run that needs
    // only the line's bytes is faster without it.
    void keep_log(bool on) { keep_log_ = on; }
    const std::vector<SimEvent>& log() const { return log_; }
    // PC to peer, in order: kept with the log on or off.
    const std::vector<std::uint8_t>& line_bytes() const { return line_; }
    std::vector<std::uint8_t> mcr_history() const;  // every MCR write, from the log
    std::uint8_t lcr() const { return registers_.lcr(); }
    std::uint8_t ier() const { return registers_.ier(); }
    bool holds_byte() const { return dr_; }

  private:
    void record(SimEvent::Kind kind, int offset, std::uint8_t value);
    void start_shift(std::uint8_t byte);
    void shift_done(std::uint8_t byte);
    bool thre() const;

    SimClock& clock_;
    const SimTickSource& ticks_;
    std::int64_t access_ns_;
    SimPeer* peer_ = nullptr;

    ChipRegisters registers_;
    std::uint8_t rbr_ = 0;
    bool dr_ = false;
    bool oe_ = false;
    bool fe_ = false;
    bool thr_full_ = false;
    std::uint8_t thr_ = 0;
    bool shifting_ = false;
    std::int64_t thr_busy_until_ns_ = 0;
    bool cts_ = true;
    bool lost_ = false;
    std::string lost_device_;
    PortProblem problem_;
    bool keep_log_ = true;
    std::vector<SimEvent> log_;
    std::vector<std::uint8_t> line_;
};

// The simulated machine's ports: one UART per base, made on first use.
class SimPorts : public Ports {
  public:
    SimPorts(SimClock& clock, const SimTickSource& ticks,
             std::int64_t access_ns = DEFAULT_ACCESS_NS)
        : clock_(clock), ticks_(ticks), access_ns_(access_ns) {}

    Uart* open(int base, PortProblem& problem) override;
    // The UART at `base`, for scripting before and inspecting after a run.
    Sim8250& uart(int base);
    // Bases the program opened, in order.
    const std::vector<int>& opened() const { return opened_; }

  private:
    SimClock& clock_;
    const SimTickSource& ticks_;
    std::int64_t access_ns_;
    std::map<int, std::unique_ptr<Sim8250>> uarts_;
    std::vector<int> opened_;
};

}  // namespace bklink::sim
