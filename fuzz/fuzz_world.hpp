// What both fuzz targets share: a simulated machine for one whole program
// run, a scratch directory that holds the run's files, and the checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "files.hpp"
#include "fuzz_input.hpp"
#include "program.hpp"
#include "sim8250.hpp"
#include "stdio_files.hpp"
#include "tick_clock.hpp"

namespace bklink::fuzz {

// One tick, in virtual nanoseconds (a little over, so that n of them always
// cover n ticks).
constexpr std::int64_t TICK_NS = ticks_to_ns(1) + 1;

// An invariant of the run does not hold: says which and aborts, so that
// libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);
// The console text that fail() shows with its report (the run's, once it
// has ended).
void show_on_failure(const std::string* console);
inline void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

// Console bytes as the program wrote them, and when.  The console is
// unbuffered: each print is one write.
class StringSink : public ByteSink {
  public:
    explicit StringSink(const sim::SimClock& clock) : clock_(clock) {}
    void write(const char* data, std::size_t size) override {
        writes.push_back({bytes.size(), size, clock_.now_ns()});
        bytes.append(data, size);
    }

    struct Write {
        std::size_t at;  // where its text starts in `bytes`
        std::size_t size;
        std::int64_t ns;
    };
    std::string_view text(const Write& w) const {
        return std::string_view(bytes).substr(w.at, w.size);
    }
    std::string bytes;
    std::vector<Write> writes;

  private:
    const sim::SimClock& clock_;
};

// The C library's files, limited to the scratch directory: a name that is
// absolute or climbs out with ".." cannot be opened, as if it did not exist.
class ScratchFiles : public Files {
  public:
    static bool reachable(const std::string& name);
    std::unique_ptr<File> open_read(const std::string& name) override;
    std::unique_ptr<File> open_write(const std::string& name) override;

  private:
    StdioFiles real_;
};

// The working directory of a run: made on first use and emptied each time
// a run enters it.  libFuzzer's own files (corpus, crash inputs) stay where
// it was started: a run leaves the scratch directory when it ends, and a
// broken invariant leaves it before aborting.
class InScratchDir {
  public:
    InScratchDir();
    ~InScratchDir();
    InScratchDir(const InScratchDir&) = delete;
    InScratchDir& operator=(const InScratchDir&) = delete;
};
Bytes read_whole_file(const std::string& name);
// Writes `bytes` under `name`, making its directories; false if that cannot
// be done (a name that is a directory, say).
bool write_whole_file(const std::string& name, const Bytes& bytes);

// How a run's machine is set up, from the fuzzer.
struct MachineSetup {
    std::int64_t access_ns = sim::DEFAULT_ACCESS_NS;
    std::uint32_t start_tick = 1000;
    std::int64_t phase_ns = 0;

    static constexpr std::int64_t MAX_ACCESS_NS = 200'000;
    // A long run polls less often, so that it costs little CPU: over its
    // `line_ns` of line time an access takes at least line_ns / POLLS, up to
    // MAX_ACCESS_NS (still far under a tick).
    static constexpr std::int64_t POLLS = 1 << 16;
    void pace_for(std::int64_t line_ns) {
        access_ns = std::max(access_ns, std::min(MAX_ACCESS_NS, line_ns / POLLS));
    }
};

// Line time that a run may take: a file or a stream that would take longer
// is cut.  A 64 KB transfer at 9600 bit/s takes about 70 s.
constexpr std::int64_t LINE_BUDGET_NS = 80'000'000'000;
// The BK-0010's pauses in a run, all told: repeated ones stop there.
constexpr std::int64_t PAUSE_BUDGET_NS = 40'000'000'000;

struct World {
    explicit World(const MachineSetup& m)
        : ticks(clock, m.start_tick, m.phase_ns, m.access_ns),
          tick_clock(ticks),
          ports(clock, ticks, m.access_ns),
          sink(clock),
          out(sink, Encoding::utf8, Buffering::immediate) {}

    System system() { return System{ports, tick_clock, out, files}; }
    // The UART at `base`, without its register log: a long run needs only
    // the line's bytes.
    sim::Sim8250& uart(int base) {
        sim::Sim8250& u = ports.uart(base);
        u.keep_log(false);
        return u;
    }
    // The program's tick count at a moment of virtual time.
    std::int32_t tick_at(std::int64_t ns) const { return ticks.ticks_at(ns); }
    // Lets the line run on with no deadline, so that what the program left
    // in the transmitter reaches the peer.
    void drain(std::int64_t ns) {
        const std::int64_t until = clock.now_ns() + ns;
        while (clock.now_ns() < until) {
            clock.set_deadline(INT64_MAX);
            try {
                clock.advance(until - clock.now_ns());
            } catch (const sim::SimDeadline&) {
                // a peer's event set a deadline of its own: drain on
            }
        }
    }

    sim::SimClock clock;
    sim::SimTickSource ticks;
    BiosTickClock tick_clock;
    sim::SimPorts ports;
    StringSink sink;
    Console out;
    ScratchFiles files;
};

// "%o" and "%d" of a 16-bit value, as C's printf gives them.
std::string octal(std::uint16_t v);
std::string decimal(std::int16_t v);

// Reads console text from the front.
class ConsoleCursor {
  public:
    explicit ConsoleCursor(std::string_view text) : rest_(text) {}
    // Takes `literal` if the text goes on with it.
    bool take(std::string_view literal);
    // Takes every repetition of `literal`; returns how many.
    std::size_t take_all(std::string_view literal);
    // Takes `literal` or fails the run, naming `where` (and `index`, if
    // given: the message is made only on failure).
    void expect(std::string_view literal, std::string_view where, std::size_t index = SIZE_MAX);
    bool at_end() const { return rest_.empty(); }
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// Whether `sub` is `full` with some bytes left out, in order.
bool is_subsequence(const Bytes& sub, const Bytes& full);

// Reads the machine's setup: the cost of one register access (10 to 200
// microseconds, far under a tick as the link code assumes), the program's
// start in the BIOS day (now and then just before midnight) and its phase
// within the tick.
template <class Reader>
MachineSetup read_machine(Reader& in) {
    MachineSetup m;
    m.access_ns = (1 + in.u8() % 20) * 10'000LL;
    const std::uint8_t start = in.u8();
    m.start_tick = start < 128 ? start * 1000U : TICKS_PER_DAY - (start - 127U);
    m.phase_ns = in.u16() * 1000LL;
    return m;
}

template <class Writer>
void write_machine(Writer& out, const MachineSetup& m) {
    out.u8(static_cast<unsigned>(m.access_ns / 10'000 - 1));
    out.u8(m.start_tick >= TICKS_PER_DAY - 128 ? 127 + (TICKS_PER_DAY - m.start_tick)
                                               : m.start_tick / 1000);
    out.u16(static_cast<unsigned>(m.phase_ns / 1000));
}

}  // namespace bklink::fuzz
