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
#include <sstream>
#include <string>

#include "fuzz_world.hpp"
#include "link/backends/sim8250.hpp"
#include "link/backends/sim_bk.hpp"
#include "receiver/recvel.hpp"
#include "recvel_case.hpp"

namespace bklink::fuzz {
namespace {

const char* const TIMED_OUT = "\nвремя приема прошло\n";
// 115200 / 13 bit/s, 10 bits a byte.
constexpr std::int64_t FRAME_NS = 10LL * 13 * 1'000'000'000 / 115200;

// Whether recvel can make a file under `name` in the (empty) scratch
// directory: the C library stops the name at a NUL byte.
bool can_create(const std::string& name) {
    namespace fs = std::filesystem;
    const std::string path = name.substr(0, name.find('\0'));
    if (!ScratchFiles::reachable(name) || path.empty() || path.back() == '/') {
        return false;
    }
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    return !fs::is_directory(path, ec) && fs::is_directory(parent.empty() ? "." : parent, ec);
}

bool scratch_dir_empty() {
    return std::filesystem::directory_iterator(".") == std::filesystem::directory_iterator();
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

void run_one(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const RecvelCase c = read_recvel_case(in);
    const InScratchDir in_scratch;
    show_on_failure(nullptr);

    World w(c.machine);
    sim::Sim8250& uart = w.ports.uart(COM1_BASE);
    sim::BkSender bk(c.stream);
    bk.delay_ns = c.unpaced ? -FRAME_NS : c.delay_ns;
    std::map<std::size_t, std::int64_t> pause_ns;
    for (const StreamFault& f : c.faults) {
        switch (f.kind) {
            case StreamFault::pause:
                pause_ns[f.index] += f.ns;
                break;
            case StreamFault::framing_error:
                bk.framing_errors.insert(f.index);
                break;
            case StreamFault::overrun:
                bk.overruns.insert(f.index);
                break;
        }
    }
    bk.extra_delay_ns = pause_ns;
    StopWatch watch(bk);
    uart.attach(&watch);

    // What the stream leads to.
    const std::size_t n = c.stream.size();
    const std::size_t length = n >= 4 ? c.stream[2] | (std::size_t{c.stream[3]} << 8) : 0;
    const std::size_t needed = n >= 4 ? 4 + length : SIZE_MAX;
    std::size_t first_error = SIZE_MAX;
    bool overrun_error = false;
    for (std::size_t i = 0; i < n && i < needed; ++i) {
        const bool overrun = bk.overruns.count(i) != 0 && i + 1 < n;
        if (overrun || bk.framing_errors.count(i) != 0) {
            first_error = i;
            overrun_error = overrun;
            break;
        }
    }
    const bool whole = first_error == SIZE_MAX && n >= needed;
    // Bytes that come: all up to the end, the first line error, or the end of the stream.
    const std::size_t arriving = first_error != SIZE_MAX ? first_error + 1 : (whole ? needed : n);
    const auto arrival_ns = [&](std::size_t i) {
        const auto it = pause_ns.find(i);
        return FRAME_NS + bk.delay_ns + (it == pause_ns.end() ? 0 : it->second);
    };
    std::int64_t bound_ns = 20 * TICK_NS;
    for (std::size_t i = 0; i < arriving; ++i) {
        bound_ns += arrival_ns(i) + 2'000'000 + 5 * c.machine.access_ns;
    }
    w.clock.set_deadline(bound_ns);

    std::string name = "noname  .bk ";
    if (!c.input.empty()) {
        const std::string text(c.input.begin(), c.input.end());
        name = text.substr(0, text.find('\n'));
    }
    const bool refused_name = name.size() > 12;
    if (!refused_name) {
        name = name.substr(0, name.find('\0'));  // a NUL byte ends the name
    }
    const bool creatable = !refused_name && can_create(name);

    std::istringstream input(std::string(c.input.begin(), c.input.end()));
    System sys = w.system();
    int status = -1;
    bool deadline = false;
    try {
        status = recvel_main(sys, input);
    } catch (const sim::SimDeadline&) {
        deadline = true;
    }
    const bool rts_at_end = uart.rts();
    w.drain(1'000'000'000);
    const std::string& console = w.sink.bytes;
    show_on_failure(&console);

    check(w.ports.opened() == std::vector<int>{COM1_BASE}, "COM1 and only COM1");
    check(uart.divisor() == 13, "the divisor 13");
    check(uart.line_bytes().empty(), "recvel sends nothing");

    ConsoleCursor cur(console);
    cur.expect("\nИмя файла =", "the prompt");
    if (refused_name || !creatable) {
        check(!deadline, "a refused run ends at once");
        cur.expect(refused_name ? "\nСлишком длинное имя файла: не более 12 символов\n"
                                : "\n Ошибка открытия файла " + name,
                   "the refusal");
        cur.expect("\nsumm=0\n", "the count of a refused run");
        check(cur.at_end(), "nothing after the count");
        check(status == (refused_name ? EXIT_USAGE : EXIT_FILE),
              "status " + std::to_string(status) + " of a refused run");
        check(scratch_dir_empty(), "no file left by a refused run");
        check(bk.sent() == 0, "nothing asked of the BK-0010");
        return;
    }
    cur.expect("\n Готов к приему файла " + name, "the ready line");

    if (deadline) {
        check(!whole && first_error == SIZE_MAX, "the run ended within its bound");
        check(bk.done(), "only a stream that stopped keeps recvel waiting");
        check(rts_at_end, "recvel waits with RTS up");
    } else {
        check(whole || first_error != SIZE_MAX, "a run ends only when the stream does");
    }

    // Each byte that came: its time-outs, then its line.  Each wait lasts
    // between limit - 1 and limit ticks, and a little more for the polls.
    // The header's bytes show nothing of their own, so their time-outs are
    // counted together.
    std::int64_t least = 0;
    std::int64_t most = 0;
    for (std::size_t i = 0; i < arriving; ++i) {
        const std::int64_t limit_ns = (i < 4 ? 50 : 10) * TICK_NS;
        const std::int64_t waited = arrival_ns(i);
        most += waited / (limit_ns - TICK_NS) + 1;
        least += std::max<std::int64_t>(0, waited / (limit_ns + 5 * c.machine.access_ns) - 1);
        if (i < 3 && i != first_error) {
            continue;
        }
        const auto timeouts = static_cast<std::int64_t>(cur.take_all(TIMED_OUT));
        check(least <= timeouts && timeouts <= most,
              std::to_string(timeouts) + " time-outs up to byte " + std::to_string(i) +
                  ", where from " + std::to_string(least) + " to " + std::to_string(most) + " fit");
        least = 0;
        most = 0;
        if (i == first_error) {
            cur.expect("\nОшибка при приеме= " + octal(overrun_error ? 0143 : 0151),
                       "the line error");
            break;
        }
        if (i == 3) {
            cur.expect("\nИз адреса " +
                           octal(static_cast<std::uint16_t>(c.stream[0] | (c.stream[1] << 8))) +
                           " Длиной " + octal(static_cast<std::uint16_t>(length)) + "\n",
                       "the header line");
        } else if (i >= 4) {
            cur.expect(octal(static_cast<std::uint16_t>(length - (i - 4))) + "   \r",
                       "progress of byte " + std::to_string(i));
        }
    }
    // Each time-out comes when the wait's count reaches its limit: that many
    // ticks after the print before it, or one more where a tick began in
    // between.  The header's bytes print nothing, so there the print before
    // may lie further back.
    bool data_stage = false;
    for (std::size_t i = 1; i < w.sink.writes.size(); ++i) {
        const StringSink::Write& now = w.sink.writes[i];
        data_stage = data_stage || now.text.rfind("\nИз адреса ", 0) == 0;
        if (now.text != TIMED_OUT) {
            continue;
        }
        const std::int32_t limit = data_stage ? 10 : 50;
        const std::int32_t ticks = w.tick_at(now.ns) - w.tick_at(w.sink.writes[i - 1].ns);
        check(ticks >= limit && (!data_stage || ticks <= limit + 1),
              "a wait of " + std::to_string(limit) + " ticks timed out after " +
                  std::to_string(ticks));
    }

    const std::size_t stored = first_error != SIZE_MAX ? first_error : arriving;
    if (deadline) {
        cur.take_all(TIMED_OUT);  // the wait that the BK-0010 never ends
    } else if (whole) {
        cur.expect("\nsumm=" + octal(static_cast<std::uint16_t>(length)) + "\n", "the count");
        check(status == EXIT_DONE, "status " + std::to_string(status) + " of a whole file");
        check(uart.mcr() == 0, "RTS down after a whole file");
    } else {
        check(status == EXIT_LINE, "status " + std::to_string(status) + " after a line error");
        check(uart.mcr() == bits::MCR_RTS, "RTS left up after a line error");
    }
    check(cur.at_end(),
          "nothing more on the console: \"" + std::string(cur.rest().substr(0, 80)) + "\"");

    const std::string path = name.substr(0, name.find('\0'));
    const Bytes file = read_whole_file(path);
    check(file == Bytes(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(stored)),
          "the file holds the " + std::to_string(stored) + " bytes that came, not " +
              std::to_string(file.size()));
}

}  // namespace
}  // namespace bklink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bklink::fuzz::run_one(data, size);
    return 0;
}
