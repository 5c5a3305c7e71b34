// recvel as a whole program on the simulated line, with its standard input
// and the whole stream from the BK-0010 from the fuzzer.
//
// What must hold after every run, computed here from the input alone:
// - the name is the first line of input (the default one at its end); a
//   name refused or a file that cannot be made gives the README's status and
//   message, and leaves no file behind;
// - the file holds exactly the header and the data bytes that came before
//   the end: all of them, or those before the first line error;
// - the console shows each byte's progress, a time-out only where the
//   BK-0010 paused for about as long, and the status is the README's: 0 for a
//   whole file, 4 for a line error;
// - the run ends within a bound set by the stream, unless the BK-0010 stopped
//   sending before the file was whole: then recvel still waits, RTS up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_world.hpp"
#include "recvel.hpp"
#include "recvel_case.hpp"
#include "scratch_dir.hpp"
#include "sim8250.hpp"
#include "sim_bk.hpp"

namespace bklink::fuzz {
namespace {

const char* const TIMED_OUT = "\nвремя приема прошло\n";
// 115200 / 13 bit/s, 10 bits a byte.
constexpr std::int64_t FRAME_NS = 10LL * 13 * 1'000'000'000 / 115200;

// Whether recvel can make a file under `path` (which holds no control
// character, a NUL least of all) in the (empty) scratch directory.
bool can_create(const std::string& path) {
    namespace fs = std::filesystem;
    if (!ScratchFiles::reachable(path) || path.empty() || path.back() == '/') {
        return false;
    }
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    return !fs::is_directory(path, ec) && fs::is_directory(parent.empty() ? "." : parent, ec);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool scratch_dir_empty() {
    return std::filesystem::directory_iterator(".") == std::filesystem::directory_iterator();
}

// What the stream leads to, worked out from the case alone.
struct Reception {
    Bytes stream;  // what the BK-0010 sends, header first
    std::map<std::size_t, std::int64_t> pause_ns;
    std::set<std::size_t> framing_errors;
    std::set<std::size_t> overruns;
    std::int64_t delay_ns = 0;  // each byte lands a frame and this long after RTS goes on

    std::size_t length = 0;              // the header's
    std::size_t first_error = SIZE_MAX;  // the byte that comes with a line error
    bool overrun_error = false;
    bool whole = false;  // every byte the header announces comes, and no line error
    // Bytes that come: all up to the end, the first line error, or the end
    // of the stream.
    std::size_t arriving = 0;
    std::int64_t bound_ns = 0;

    std::int64_t arrival_ns(std::size_t i) const {
        const auto it = pause_ns.find(i);
        return FRAME_NS + delay_ns + (it == pause_ns.end() ? 0 : it->second);
    }
    // Bytes that the file keeps.
    std::size_t stored() const { return first_error != SIZE_MAX ? first_error : arriving; }
};

// The stream is cut to a short one unless the case asks for a long run,
// and to what the line carries within the run's line time; the machine's
// pace is set to the run's length.
Reception plan_reception(RecvelCase& c) {
    Reception r;
    r.delay_ns = c.unpaced ? -FRAME_NS : c.delay_ns;
    const std::int64_t per_byte_ns = FRAME_NS + r.delay_ns;  // 0 unpaced
    const std::size_t most =
        per_byte_ns > 0 ? static_cast<std::size_t>(LINE_BUDGET_NS / per_byte_ns) : SIZE_MAX;
    r.stream = build(c.stream, std::min(c.long_run ? RecvelCase::MAX_STREAM : SHORT_MAX, most));
    const std::size_t n = r.stream.size();
    if (c.fit_length && n >= 4) {
        const std::size_t fit = std::min<std::size_t>(n - 4, 0xFFFF);
        r.stream[2] = static_cast<std::uint8_t>(fit & 0xFF);
        r.stream[3] = static_cast<std::uint8_t>(fit >> 8);
    }
    std::int64_t paused_ns = 0;
    for (const StreamFault& f : c.faults) {
        for (const std::size_t at : spot_bytes(f.spot, n)) {
            switch (f.kind) {
                case StreamFault::pause:
                    if (paused_ns + f.ns <= PAUSE_BUDGET_NS) {
                        r.pause_ns[at] += f.ns;
                        paused_ns += f.ns;
                    }
                    break;
                case StreamFault::framing_error:
                    r.framing_errors.insert(at);
                    break;
                case StreamFault::overrun:
                    r.overruns.insert(at);
                    break;
            }
        }
    }

    r.length = n >= 4 ? r.stream[2] | (std::size_t{r.stream[3]} << 8) : 0;
    const std::size_t needed = n >= 4 ? 4 + r.length : SIZE_MAX;
    for (std::size_t i = 0; i < n && i < needed; ++i) {
        const bool overrun = r.overruns.count(i) != 0 && i + 1 < n;
        if (overrun || r.framing_errors.count(i) != 0) {
            r.first_error = i;
            r.overrun_error = overrun;
            break;
        }
    }
    r.whole = r.first_error == SIZE_MAX && n >= needed;
    r.arriving = r.first_error != SIZE_MAX ? r.first_error + 1 : (r.whole ? needed : n);
    std::int64_t line_ns = 0;
    for (std::size_t i = 0; i < r.arriving; ++i) {
        line_ns += r.arrival_ns(i);
    }
    pace_for(c.machine, line_ns);
    r.bound_ns = 20 * TICK_NS + line_ns +
                 static_cast<std::int64_t>(r.arriving) * (2'000'000 + 5 * c.machine.access_ns);
    return r;
}

// The file name that the input leads to, and whether recvel takes it.
struct Naming {
    std::string name = "noname  .bk ";
    std::string refusal;  // the message of a name refused, "" when taken
    bool creatable = false;
};

Naming expect_name(const Bytes& input) {
    Naming n;
    if (!input.empty()) {
        const std::string text(input.begin(), input.end());
        n.name = text.substr(0, text.find('\n'));
    }
    // Of a longer line recvel keeps 48 bytes, the most that 12 characters
    // take; a control character among them refuses the name, shown as ^
    // and a letter, before its length is looked at; a C1 control in UTF-8
    // among them is shown as ^[ and its 7-bit letter.
    const std::string kept = n.name.substr(0, 48);
    std::string shown;
    bool control = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const char c = kept[i];
        const bool is_control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        const auto next = i + 1 < kept.size() ? static_cast<unsigned char>(kept[i + 1]) : 0U;
        control = control || is_control;
        if (is_control) {
            shown += std::string{'^', c == 0x7F ? '?' : static_cast<char>(c + 0x40)};
        } else if (static_cast<unsigned char>(c) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            shown += std::string{'^', '[', static_cast<char>(next - 0x40)};
            ++i;
        } else {
            shown += c;
        }
    }
    if (control) {
        n.refusal = "\nВ имени файла управляющие символы: " + shown + "\n";
    } else if (n.name.size() > 12) {
        n.refusal = "\nСлишком длинное имя файла: не более 12 символов\n";
    }
    n.creatable = n.refusal.empty() && can_create(n.name);
    return n;
}

// Passes the line to the BK-0010 and, once it has sent its last byte, ends
// the run soon after that byte has landed: recvel would wait for good.
class StopWatch : public sim::SimPeer {
  public:
    explicit StopWatch(sim::BkSender& bk) : bk_(bk) {}
    void on_mcr(sim::Sim8250& uart, std::uint8_t old_value, std::uint8_t value) override {
        const bool was_done = bk_.done();
        bk_.on_mcr(uart, old_value, value);
        if (!was_done && bk_.done()) {
            // the last byte lands at most a frame plus the pauses later
            std::int64_t last_ns = FRAME_NS + bk_.delay_ns;
            if (const auto it = bk_.extra_delay_ns.find(bk_.sent() - 1);
                it != bk_.extra_delay_ns.end()) {
                last_ns += it->second;
            }
            sim::SimClock& clock = uart.clock();
            clock.after(last_ns, [&clock] { clock.set_deadline(clock.now_ns() + 2 * TICK_NS); });
        }
    }

  private:
    sim::BkSender& bk_;
};

// One whole run of recvel and what it left.
struct Outcome {
    int status = -1;
    bool deadline = false;    // the run went past its bound
    bool rts_at_end = false;  // when it ended, before the line ran on
    std::uint8_t mcr = 0;
    std::size_t asked = 0;     // bytes the BK-0010 was asked for
    bool stream_done = false;  // the BK-0010 sent all it had
    std::vector<int> opened;
    int divisor = 0;
    bool sent_nothing = false;  // to the BK-0010
};

Outcome run_recvel(const RecvelCase& c, const Reception& r, World& w) {
    sim::Sim8250& uart = w.uart(COM1_BASE);
    uart.keep_log(false);
    sim::BkSender bk(r.stream);
    bk.delay_ns = r.delay_ns;
    bk.extra_delay_ns = r.pause_ns;
    bk.framing_errors = r.framing_errors;
    bk.overruns = r.overruns;
    StopWatch watch(bk);
    uart.attach(&watch);
    w.clock.set_deadline(r.bound_ns);

    w.type(std::string(c.input.begin(), c.input.end()));
    System sys = w.system();
    Outcome o;
    try {
        o.status = recvel_main(sys);
    } catch (const sim::SimDeadline&) {
        o.deadline = true;
    }
    o.rts_at_end = uart.rts();
    w.drain(1'000'000'000);
    uart.attach(nullptr);
    o.opened = w.ports.opened();
    o.divisor = uart.divisor();
    o.sent_nothing = uart.line_bytes().empty();
    o.mcr = uart.mcr();
    o.asked = bk.sent();
    o.stream_done = bk.done();
    return o;
}

// A refused name or a file that cannot be made: the refusal and the count.
void check_refused(ConsoleCursor& cur, const Naming& n, const Outcome& o) {
    check(!o.deadline, "a refused run ends at once");
    if (!n.refusal.empty()) {
        cur.expect(n.refusal, "the refusal");
    } else {
        cur.expect("\n Ошибка открытия файла " + n.name + ": ", "the refusal");
        cur.expect_reason("why the file cannot be made");
    }
    cur.expect("\nsumm=0\n", "the count of a refused run");
    check(cur.at_end(), "nothing after the count");
    check(o.status == (!n.refusal.empty() ? EXIT_USAGE : EXIT_FILE),
          "status " + std::to_string(o.status) + " of a refused run");
    check(scratch_dir_empty(), "no file left by a refused run");
    check(o.asked == 0, "nothing asked of the BK-0010");
}

// Each byte that came: its time-outs, then its line.  Each wait lasts
// between limit - 1 and limit ticks, and a little more for the polls.  The
// header's bytes show nothing of their own, so their time-outs are counted
// together.
void check_progress(ConsoleCursor& cur, const Reception& r, std::int64_t access_ns) {
    std::int64_t least = 0;
    std::int64_t most = 0;
    for (std::size_t i = 0; i < r.arriving; ++i) {
        const std::int64_t limit_ns = (i < 4 ? 50 : 10) * TICK_NS;
        const std::int64_t waited = r.arrival_ns(i);
        most += waited / (limit_ns - TICK_NS) + 1;
        least += std::max<std::int64_t>(0, waited / (limit_ns + 5 * access_ns) - 1);
        if (i < 3 && i != r.first_error) {
            continue;
        }
        const auto timeouts = static_cast<std::int64_t>(cur.take_all(TIMED_OUT));
        check(least <= timeouts && timeouts <= most,
              std::to_string(timeouts) + " time-outs up to byte " + std::to_string(i) +
                  ", where from " + std::to_string(least) + " to " + std::to_string(most) + " fit");
        least = 0;
        most = 0;
        if (i == r.first_error) {
            cur.expect("\nОшибка при приеме= " + octal(r.overrun_error ? 0143 : 0151),
                       "the line error");
            break;
        }
        if (i == 3) {
            cur.expect("\nИз адреса " +
                           octal(static_cast<std::uint16_t>(r.stream[0] | (r.stream[1] << 8))) +
                           " Длиной " + octal(static_cast<std::uint16_t>(r.length)) + "\n",
                       "the header line");
        } else if (i >= 4) {
            cur.expect(octal(static_cast<std::uint16_t>(r.length - (i - 4))) + "   \r",
                       "progress of byte", i);
        }
    }
}

// Each time-out comes when the wait's count reaches its limit: that many
// ticks after the print before it, or one more where a tick began in
// between.  The header's bytes print nothing, so there the print before may
// lie further back.
void check_timing(const World& w) {
    bool data_stage = false;
    for (std::size_t i = 1; i < w.sink.writes.size(); ++i) {
        const StringSink::Write& now = w.sink.writes[i];
        const std::string_view text = w.sink.text(now);
        data_stage = data_stage || starts_with(text, "\nИз адреса ");
        if (text != TIMED_OUT) {
            continue;
        }
        const std::int32_t limit = data_stage ? 10 : 50;
        const std::int32_t ticks = w.tick_at(now.ns) - w.tick_at(w.sink.writes[i - 1].ns);
        check(ticks >= limit && (!data_stage || ticks <= limit + 1),
              "a wait of " + std::to_string(limit) + " ticks timed out after " +
                  std::to_string(ticks));
    }
}

// The console of a run that made its file, and the status it ended with.
void check_console(const std::string& console, const Naming& n, const Reception& r,
                   const Outcome& o, std::int64_t access_ns) {
    ConsoleCursor cur(console);
    cur.expect("\nИмя файла =", "the prompt");
    if (!n.refusal.empty() || !n.creatable) {
        check_refused(cur, n, o);
        return;
    }
    cur.expect("\n Готов к приему файла " + n.name, "the ready line");
    if (o.deadline) {
        check(!r.whole && r.first_error == SIZE_MAX, "the run ended within its bound");
        check(o.stream_done, "only a stream that stopped keeps recvel waiting");
        check(o.rts_at_end, "recvel waits with RTS up");
    } else {
        check(r.whole || r.first_error != SIZE_MAX, "a run ends only when the stream does");
    }
    check_progress(cur, r, access_ns);
    if (o.deadline) {
        cur.take_all(TIMED_OUT);  // the wait that the BK-0010 never ends
    } else if (r.whole) {
        cur.expect("\nsumm=" + octal(static_cast<std::uint16_t>(r.length)) + "\n", "the count");
        check(o.status == EXIT_DONE, "status " + std::to_string(o.status) + " of a whole file");
        check(o.mcr == 0, "RTS down after a whole file");
    } else {
        check(o.status == EXIT_LINE, "status " + std::to_string(o.status) + " after a line error");
        check(o.mcr == bits::MCR_RTS, "RTS left up after a line error");
    }
    check(cur.at_end(),
          "nothing more on the console: \"" + std::string(cur.rest().substr(0, 80)) + "\"");
}

// The file holds exactly the bytes that came before the end or the first
// line error.
void check_file(const Naming& n, const Reception& r) {
    const Bytes file = testing::read_file(n.name);
    const auto stored = static_cast<std::ptrdiff_t>(r.stored());
    const auto want = Bytes(r.stream.begin(), r.stream.begin() + stored);
    if (file != want) {
        const auto diff = std::mismatch(file.begin(), file.end(), want.begin(), want.end());
        fail("the file holds the " + std::to_string(stored) + " bytes that came, not " +
             std::to_string(file.size()) + ": they differ from byte " +
             std::to_string(diff.first - file.begin()) + " on");
    }
}

void run_one(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    RecvelCase c = read_recvel_case(in);
    const Reception r = plan_reception(c);
    const testing::ScratchDir scratch;
    const Naming n = expect_name(c.input);
    show_on_failure(nullptr);
    RunWorld w(c.machine);
    const Outcome o = run_recvel(c, r, w);
    const std::string& console = w.sink.bytes;
    show_on_failure(&console);
    check(o.opened == std::vector<int>{COM1_BASE}, "COM1 and only COM1");
    check(o.divisor == 13, "the divisor 13");
    check(o.sent_nothing, "recvel sends nothing");
    check_console(console, n, r, o, c.machine.access_ns);
    if (n.refusal.empty() && n.creatable) {
        check_timing(w);
        check_file(n, r);
    }
}

}  // namespace
}  // namespace bklink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bklink::fuzz::run_one(data, size);
    return 0;
}
