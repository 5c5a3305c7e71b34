// What both program fuzz targets share beyond tests/support: the machine of
// a run with its files kept to the run's scratch directory, the checks, and
// the reading of the machine's setup from the input.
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
#include "world.hpp"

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

using testing::MachineSetup;
using testing::StringSink;
using testing::World;

// The C library's files, limited to the scratch directory: a name that is
// absolute or climbs out with ".." cannot be opened, as if it did not exist;
// and a folder is refused at the open, as the system's files refuse it.
class ScratchFiles : public Files {
  public:
    static bool reachable(const std::string& name);
    OpenFile open_read(const char* name) override;
    OpenFile open_write(const char* name) override;
    PathSyntax path_syntax() const override { return real_.path_syntax(); }

  protected:
    void release(File&) override {}  // every file it gives out is real_'s

  private:
    StdioFiles real_;
};

// A long run polls less often, so that it costs little CPU: over its
// `line_ns` of line time an access takes at least line_ns / POLLS, up to
// MAX_ACCESS_NS (still far under a tick).
constexpr std::int64_t MAX_ACCESS_NS = 200'000;
constexpr std::int64_t POLLS = 1 << 16;
inline void pace_for(MachineSetup& m, std::int64_t line_ns) {
    m.access_ns = std::max(m.access_ns, std::min(MAX_ACCESS_NS, line_ns / POLLS));
}

// Line time that a run may take: a file or a stream that would take longer
// is cut.  A 64 KB transfer at 9600 bit/s takes about 70 s.
constexpr std::int64_t LINE_BUDGET_NS = 80'000'000'000;
// The BK-0010's pauses in a run, all told: repeated ones stop there.
constexpr std::int64_t PAUSE_BUDGET_NS = 40'000'000'000;

// The machine of a run: the tests' World, with ScratchFiles for its files.
// Its UARTs keep a register log unless a run turns it off (a long run
// needs only the line's bytes).
struct RunWorld : World {
    explicit RunWorld(const MachineSetup& m) : World(m) {
        files = std::make_unique<ScratchFiles>();
    }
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
    // Takes a reason: the rest of the line, up to its "\n"; fails the run,
    // naming `where`, when there is none.
    void expect_reason(std::string_view where);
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
