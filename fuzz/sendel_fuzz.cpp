// sendel as a whole program on the simulated line, with its command line,
// its file and the BK-0010's behaviour from the fuzzer.
//
// What must hold after every run, computed here from the input alone:
// - a refused command line or a file that cannot be opened gives the
//   README's status and message, and no port is touched;
// - otherwise the port chosen is opened at the divisor chosen, and the bytes
//   on the line are the stream that the file's class defines, less exactly
//   the bytes that out_port reported as not sent in time;
// - the console says what happened, and the status is the README's for it;
// - the run ends within a bound set by the input, unless the BK-0010 turned
//   CTS off for good (sendel's wait for CTS has no limit).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_world.hpp"
#include "scratch_dir.hpp"
#include "sendel.hpp"
#include "sendel_case.hpp"
#include "sim8250.hpp"

namespace bklink::fuzz {
namespace {

const char* const TIMED_OUT = "\nCвязь с БК-0010 не работает !!!\n";
constexpr std::uint8_t SYNC = 0x55;  // sent first, and expected back, for a program image

// What the command line leads to, worked out from the arguments alone.
struct Expected {
    int status = -1;  // a refusal before the port is touched, or -1
    std::string console;
    std::string name;
    std::string ext;
    int base = COM1_BASE;
    std::uint16_t divisor = 12;
};

bool same_ignoring_case(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : int{c}; };
        if (up(a[i]) != up(b[i])) {
            return false;
        }
    }
    return true;
}

// atol's reading, wrapping in 32 bits.
std::int32_t atol_wrapping(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
        ++i;
    }
    std::uint64_t sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        sign = s[i] == '-' ? ~std::uint64_t{0} : 1;
        ++i;
    }
    std::uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = (v * 10 + static_cast<std::uint64_t>(s[i] - '0')) & 0xFFFFFFFFU;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>((v * sign) & 0xFFFFFFFFU));
}

Expected expect_command_line(const std::vector<std::string>& args) {
    Expected e;
    if (args.empty()) {
        e.status = EXIT_USAGE;
        e.console =
            "\nПрограмма записи в БК0010 через последовательный порт"
            "\nКомандная строка:\n SENDEL Noname00.ext /COM1 /9600 "
            "\nПараметры с ключем / не обязательны,"
            "\nпо умолчанию /COM1 /9600\n";
        return e;
    }
    e.name = args[0];
    // The limits and the extension are the file's own name's, after its
    // last folder.
    const std::string own = e.name.substr(e.name.rfind('/') + 1);
    const std::size_t dot = own.find('.');
    e.ext = dot == std::string::npos ? "" : own.substr(dot);
    if (own.size() > 12) {
        e.status = EXIT_USAGE;
        e.console = "\nСлишком длинное имя файла: не более 12 символов\n";
    } else if (e.ext.size() > 4) {
        e.status = EXIT_USAGE;
        e.console = "\nСлишком длинное расширение: не более 4 символов с точкой\n";
    } else if (args.size() == 4) {
        e.status = EXIT_USAGE;
        e.console = "\nЛишний параметр ";
    }
    if (e.status >= 0) {
        return e;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& o = args[i];
        if (o.empty() || o[0] != '/') {
            e.status = EXIT_USAGE;
            e.console = "\nНеверный параметр ";
            return e;
        }
        if (same_ignoring_case(o, "/COM1")) {
            e.base = COM1_BASE;
        } else if (same_ignoring_case(o, "/COM2")) {
            e.base = COM2_BASE;
        } else {
            const auto v = static_cast<std::int16_t>(atol_wrapping(o.substr(1)) & 0xFFFF);
            if (v == 0) {
                e.status = EXIT_USAGE;
                e.console = "\nНевернoe задание скорости ";  // Latin o and e
                return e;
            }
            e.divisor = static_cast<std::uint16_t>(115200 / v);
        }
    }
    return e;
}

std::int64_t frame_ns_at(std::uint16_t divisor) {
    return 10LL * (divisor == 0 ? 65536 : divisor) * 1'000'000'000LL / UART_CLOCK_BPS;
}

// The file the run sends and the stream its class defines, worked out from
// the case alone.
struct Transfer {
    Bytes content;  // the file as written
    bool image = false;
    bool text = false;
    Bytes header;               // empty where the file is too short to hold one
    Bytes payload;              // the data bytes the header announces
    bool refused_long = false;  // a count over what a header can carry
    std::int64_t frame_ns = 0;
    // A line this slow cannot take every byte within out_port's 3 ticks.
    bool slow = false;
    // The BK-0010's script: events by the byte of the stream they fall on,
    // those at the start, and the time they hold the line, all told.
    std::multimap<std::size_t, LineEvent> events;
    std::vector<LineEvent> at_start;
    std::int64_t scripted_ns = 0;

    std::size_t stream_size() const { return (image ? 1 : 0) + header.size() + payload.size(); }
    Bytes stream() const {
        Bytes s = image ? Bytes{SYNC} : Bytes{};
        s.insert(s.end(), header.begin(), header.end());
        s.insert(s.end(), payload.begin(), payload.end());
        return s;
    }
};

std::string lower_ascii(std::string s) {
    for (char& ch : s) {
        ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return s;
}

// The file is cut to a short one unless the case asks for a long run, and
// to what the line carries within the run's line time; a slow line gets a
// very short one.  Sets the machine's pace to the run's length.
Transfer plan_transfer(SendelCase& c, const Expected& e) {
    Transfer t;
    t.frame_ns = frame_ns_at(e.divisor);
    t.slow = t.frame_ns > 2 * TICK_NS - 1'000'000;
    const std::size_t max_stream =
        t.slow ? 20
               : std::min(c.long_run ? SendelCase::MAX_FILE : SHORT_MAX,
                          static_cast<std::size_t>(LINE_BUDGET_NS / t.frame_ns));
    t.content = build(c.file, max_stream);
    const std::string ext = lower_ascii(e.ext);
    t.image = ext == ".pbk";
    t.text = ext == ".tbk";
    if (t.image) {
        if (t.content.size() >= 4) {
            std::size_t length = t.content[2] | (std::size_t{t.content[3]} << 8);
            if (c.fit_length) {
                length = std::min<std::size_t>(t.content.size() - 4, 0xFFFF);
            }
            length = std::min(length, max_stream - 5);
            t.content[2] = static_cast<std::uint8_t>(length & 0xFF);
            t.content[3] = static_cast<std::uint8_t>(length >> 8);
            t.header.assign(t.content.begin(), t.content.begin() + 4);
            for (std::size_t k = 0; k < length; ++k) {
                t.payload.push_back(4 + k < t.content.size() ? t.content[4 + k] : 0xFF);
            }
        }
    } else {
        for (const std::uint8_t b : t.content) {
            if (!(t.text && b == 0x0D)) {
                t.payload.push_back(b);
            }
        }
        t.refused_long = t.payload.size() > 0xFFFF;
        if (t.refused_long) {
            t.payload.clear();
        }
        t.header = {0, 0, static_cast<std::uint8_t>(t.payload.size() & 0xFF),
                    static_cast<std::uint8_t>((t.payload.size() >> 8) & 0xFF)};
    }
    t.scripted_ns = c.answer_delay_ns;
    for (const LineEvent& ev : c.events) {
        if (ev.kind == LineEvent::cts_off_at_start) {
            t.at_start.push_back(ev);
            t.scripted_ns += ev.ns;
            continue;
        }
        for (const std::size_t at : spot_bytes(ev.spot, t.stream_size())) {
            if (t.scripted_ns + ev.ns > PAUSE_BUDGET_NS) {
                break;
            }
            t.events.emplace(at, ev);
            t.scripted_ns += ev.ns;
        }
    }
    pace_for(c.machine, static_cast<std::int64_t>(t.stream_size()) * t.frame_ns + t.scripted_ns);
    return t;
}

// The BK-0010 taking the file: answers the first byte that reaches it and
// plays the fuzzer's CTS and THR script.
class ScriptedBk : public sim::SimPeer {
  public:
    ScriptedBk(const SendelCase& c, const Transfer& t) : c_(c), t_(t) {}

    void start(sim::Sim8250& uart) {
        if (c_.stale_byte) {
            uart.arrive(0xAA);
        }
        for (const LineEvent& e : t_.at_start) {
            cts_off(uart, e.ns);
        }
    }

    void on_byte_start(sim::Sim8250& uart, std::uint8_t /*byte*/) override {
        const std::size_t index = started_++;
        const auto [first, last] = t_.events.equal_range(index);
        for (auto it = first; it != last; ++it) {
            const LineEvent& e = it->second;
            switch (e.kind) {
                case LineEvent::cts_off:
                    cts_off(uart, e.ns);
                    break;
                case LineEvent::cts_off_forever:
                    stopped = true;
                    obstructed = true;
                    uart.set_cts(false);
                    // sendel may wait for good now: let it run on a little,
                    // not to the end of the bound
                    uart.clock().set_deadline(uart.clock().now_ns() + 5 * TICK_NS);
                    break;
                case LineEvent::thr_busy:
                    obstructed = obstructed || e.ns > 0;
                    uart.keep_thr_busy_until(uart.clock().now_ns() + e.ns);
                    break;
                case LineEvent::noise:
                    // not while sendel awaits the answer to the sync byte
                    if (!(t_.image && index == 0)) {
                        uart.arrive(e.value);
                    }
                    break;
                case LineEvent::cts_off_at_start:
                    break;
            }
        }
    }

    void on_byte(sim::Sim8250& uart, std::uint8_t byte) override {
        received.push_back(byte);
        if (received.size() == 1 && c_.answer) {
            const std::uint8_t answer = *c_.answer;
            const bool framing = c_.answer_framing_error;
            uart.clock().after(c_.answer_delay_ns,
                               [&uart, answer, framing] { uart.arrive(answer, framing); });
        }
    }

    Bytes received;
    bool stopped = false;     // CTS is off for good
    bool obstructed = false;  // CTS went off or THR was held busy at some point

  private:
    void cts_off(sim::Sim8250& uart, std::int64_t ns) {
        if (ns <= 0) {
            return;
        }
        obstructed = true;
        uart.set_cts(false);
        const std::int64_t until = uart.clock().now_ns() + ns;
        cts_off_until_ = std::max(cts_off_until_, until);
        uart.clock().at(until, [this, &uart] {
            if (!stopped && uart.clock().now_ns() >= cts_off_until_) {
                uart.set_cts(true);
            }
        });
    }

    const SendelCase& c_;
    const Transfer& t_;
    std::size_t started_ = 0;
    std::int64_t cts_off_until_ = 0;
};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// When the time-outs came.  out_port's count starts just after the print
// before it and the message comes when the count is exactly 3: 3 ticks
// later, or 4 where a tick began in between.  That print lies right before
// the out_port for the sync byte (the run's start) and for each data byte
// (the class message or the last progress line); the header's bytes print
// nothing, so there it may lie further back.  The sync answer's wait is 10
// ticks from the print before it.
void check_timing(const World& w, bool image) {
    const std::vector<StringSink::Write>& writes = w.sink.writes;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const std::string_view text = w.sink.text(writes[i]);
        const std::string_view before = i == 0 ? "" : w.sink.text(writes[i - 1]);
        const std::int32_t ticks =
            w.tick_at(writes[i].ns) - w.tick_at(i == 0 ? 0 : writes[i - 1].ns);
        if (text == TIMED_OUT) {
            const bool right_after =
                (i == 0 && image) ||
                (before.size() > 3 && before.substr(before.size() - 3) == "  \r") ||
                starts_with(before, "Передается ");
            check(ticks >= 3 && (!right_after || ticks <= 4),
                  "a send timed out after " + std::to_string(ticks) + " ticks, after \"" +
                      std::string(before) + "\"");
        } else if (text == "\nПрием из БК не работает по времени\n") {
            check(ticks == 10 || ticks == 11,
                  "the sync answer timed out after " + std::to_string(ticks) + " ticks");
        }
    }
}

// One whole run of sendel and what it left.
struct Outcome {
    int status = -1;
    bool deadline = false;  // the run went past its bound
    Bytes line;
    std::string console;
    std::vector<int> opened;
    int divisor = 0;
};

Outcome run_sendel(const SendelCase& c, const Expected& e, const Transfer& t, World& w,
                   ScriptedBk& bk) {
    sim::Sim8250& uart = w.uart(e.base);
    uart.keep_log(false);
    uart.attach(&bk);
    bk.start(uart);

    const std::int64_t bound_ns =
        t.scripted_ns +
        static_cast<std::int64_t>(t.stream_size() + 1) * (t.frame_ns + 4 * TICK_NS) + 40 * TICK_NS;
    w.clock.set_deadline(bound_ns);

    std::vector<std::string> argv_text = {"sendel"};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<const char*> argv;
    for (const std::string& a : argv_text) {
        argv.push_back(a.c_str());
    }
    System sys = w.system();
    Outcome o;
    try {
        o.status = sendel_main(static_cast<int>(argv.size()), argv.data(), sys);
    } catch (const sim::SimDeadline&) {
        o.deadline = true;
    }
    w.drain(3 * t.frame_ns + 1'000'000'000);
    o.line = uart.line_bytes();
    o.console = w.sink.bytes;
    o.opened = w.ports.opened();
    o.divisor = uart.divisor();
    return o;
}

// What the console says was sent of the stream.
struct Told {
    bool sync_failed = false;  // the run ended after the sync exchange
    bool sync_lost = false;    // the sync byte was not sent in time
    std::size_t header_lost = 0;
    Bytes data_sent;
    std::size_t timed_out = 0;
};

// The sync exchange of a program image, from "\nПередан байт" to the
// answer's outcome.
void check_sync_console(ConsoleCursor& cur, const SendelCase& c, const Transfer& t,
                        const ScriptedBk& bk, Told& told) {
    told.sync_lost = cur.take(TIMED_OUT);
    told.timed_out += told.sync_lost ? 1 : 0;
    cur.expect("\nПередан байт 0125n", "the sync byte");
    // When the answer lands, counted from the start of sendel's wait.
    const std::int64_t answer_at = t.frame_ns + c.answer_delay_ns;
    const bool answer_can_come =
        c.answer && !told.sync_lost && answer_at <= 10 * TICK_NS + 1'000'000;
    const bool answer_can_miss =
        !c.answer || told.sync_lost || answer_at >= 9 * TICK_NS - 1'000'000;
    bool synced = false;
    if (cur.take("\nПринят байт ")) {
        check(answer_can_come && !c.answer_framing_error, "an answer received in time");
        cur.expect(octal(*c.answer) + "\n", "the answer");
        synced = *c.answer == SYNC;
    } else if (cur.take("\nПрием из БК не работает по времени\n")) {
        check(answer_can_miss, "a time-out only when no answer came in time");
    } else {
        cur.expect("\nОшибка при приеме", "the answer's line error");
        check(answer_can_come && c.answer_framing_error, "a line error only on a damaged answer");
    }
    if (!synced) {
        cur.expect("\nОшибка при приеме-передаче\n", "a failed sync");
        check(!(c.answer == SYNC && !c.answer_framing_error && !bk.obstructed && !t.slow &&
                answer_at < 9 * TICK_NS - 1'000'000),
              "a sync answered in time on a free line succeeds");
        told.sync_failed = true;
    }
}

// The console of a run that got to the line: each time-out stands where a
// byte was not sent, the progress line after each data byte, and the count
// of bytes not sent at the end.
Told check_console(const std::string& console, const SendelCase& c, const Expected& e,
                   const Transfer& t, const ScriptedBk& bk) {
    ConsoleCursor cur(console);
    Told told;
    if (t.image) {
        check_sync_console(cur, c, t, bk, told);
        if (told.sync_failed) {
            check(cur.at_end(), "nothing after a failed sync");
            return told;
        }
    }
    // A raw file that begins with the header of the rest is said to look
    // like a program image, before anything is sent.
    const Bytes& f = t.content;
    if (!t.image && !t.text && f.size() >= 4 && f[2] + 256U * f[3] == f.size() - 4) {
        cur.expect("\nФайл " + e.name + " похож на образ программы (адрес " +
                       octal(static_cast<std::uint16_t>(f[0] | (f[1] << 8))) + ", длина " +
                       octal(static_cast<std::uint16_t>(f.size() - 4)) +
                       ") и передается как есть, вместе с заголовком; как образ его передаст "
                       "копия или ссылка с расширением .PBK\n",
                   "the word on a program image");
    }
    told.header_lost = cur.take_all(TIMED_OUT);
    told.timed_out += told.header_lost;
    const auto adr = static_cast<std::uint16_t>(t.image ? t.header[0] | (t.header[1] << 8) : 0);
    cur.expect("Передается файл " + e.name + " по адресу=" + octal(adr) +
                   " длиной=" + decimal(static_cast<std::int16_t>(t.payload.size())) + "\n",
               "the announcement");
    cur.expect(std::string(t.text ? "Передается текстовый файл с расширением "
                                  : "Передается не текстовый файл с расширением ") +
                   e.ext + "\n",
               "the class message");
    for (std::size_t k = 0; k < t.payload.size(); ++k) {
        if (cur.take(TIMED_OUT)) {
            ++told.timed_out;
        } else {
            told.data_sent.push_back(t.payload[k]);
        }
        cur.expect(octal(static_cast<std::uint16_t>(t.payload.size() - k - 1)) + "  \r",
                   "progress line", k);
    }
    if (told.timed_out > 0) {
        cur.expect(
            "\nНе передано байт: " + octal(static_cast<std::uint16_t>(told.timed_out)) + "\n",
            "the count of bytes not sent");
    }
    check(cur.at_end(), "nothing after the end: \"" + std::string(cur.rest().substr(0, 80)) + "\"");
    return told;
}

// The bytes on the line are the stream less exactly those the console
// reported as not sent.
void check_line(const Bytes& line, const Transfer& t, const Told& told) {
    if (told.sync_failed) {
        check(line == (told.sync_lost ? Bytes{} : Bytes{SYNC}), "only the sync byte sent");
        return;
    }
    std::size_t line_pos = 0;
    if (t.image) {
        check(!line.empty() && line[0] == SYNC, "the sync byte first");
        line_pos = 1;
    }
    const std::size_t header_sent = 4 - told.header_lost;
    check(line.size() == line_pos + header_sent + told.data_sent.size(),
          "line holds " + std::to_string(line.size()) + " bytes, not " +
              std::to_string(line_pos + header_sent + told.data_sent.size()));
    const auto at = [&](std::size_t i) { return line.begin() + static_cast<std::ptrdiff_t>(i); };
    check(is_subsequence(Bytes(at(line_pos), at(line_pos + header_sent)), t.header),
          "the header's bytes that went out, in order");
    if (Bytes(at(line_pos + header_sent), line.end()) != told.data_sent) {
        const auto diff = std::mismatch(at(line_pos + header_sent), line.end(),
                                        told.data_sent.begin(), told.data_sent.end());
        fail("the data bytes that went out: they differ from byte " +
             std::to_string(diff.first - at(line_pos + header_sent)) + " on");
    }
}

void run_one(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    SendelCase c = read_sendel_case(in);
    for (std::string& a : c.args) {
        a.resize(std::strlen(a.c_str()));  // what a C argument vector can hold
    }
    const Expected e = expect_command_line(c.args);
    const Transfer t = plan_transfer(c, e);

    const testing::ScratchDir scratch;
    show_on_failure(nullptr);
    if (c.file_exists && !c.args.empty() && ScratchFiles::reachable(c.args[0])) {
        // Fails for a name that cannot be a file (a directory's, say): then
        // there is none, and the run finds none.
        static_cast<void>(testing::write_file(c.args[0], t.content));
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool reachable = !c.args.empty() && ScratchFiles::reachable(e.name);
    const bool is_dir = reachable && fs::is_directory(e.name, ec);
    const bool is_file = reachable && fs::is_regular_file(e.name, ec);

    RunWorld w(c.machine);
    ScriptedBk bk(c, t);
    const Outcome o = run_sendel(c, e, t, w, bk);
    show_on_failure(&o.console);

    check(o.line == bk.received, "the BK-0010 got what went on the line");
    if (o.deadline) {
        check(bk.stopped, "the run ended within its bound, or CTS went off for good");
        check(is_subsequence(o.line, t.stream()), "a stopped run sent a part of its stream");
        return;
    }

    // Refused before the port is touched, a folder too.  Why a file could
    // not be opened follows its name on the same line.
    if (e.status >= 0 || !reachable || !is_file) {
        const int want = e.status >= 0 ? e.status : EXIT_FILE;
        check(o.status == want, "status " + std::to_string(o.status) + " of a refused run");
        if (e.status >= 0) {
            check(o.console == e.console, "the refusal's message");
        } else {
            const std::string start = "\nНе могу открыть файл " + e.name + ": ";
            check(starts_with(o.console, start) && o.console.size() > start.size() + 1 &&
                      o.console.find('\n', start.size()) == o.console.size() - 1,
                  "the refusal's message, and why on its line");
            if (is_dir) {
                check(o.console == start + "это папка\n", "a folder is said to be one");
            }
        }
        check(o.opened.empty(), "no port touched by a refused run");
        return;
    }
    check(o.opened == std::vector<int>{e.base}, "the port chosen is the one opened");
    check(o.divisor == (e.divisor == 0 ? 65536 : e.divisor), "the divisor chosen is set");

    // Files that cannot be sent.
    const auto refused = [&](const std::string& message) {
        check(o.status == EXIT_FILE, "status " + std::to_string(o.status) + " of a file not sent");
        check(o.console == message, "the message for a file not sent");
        check(o.line.empty(), "nothing sent of a file not sent");
    };
    if (t.image && t.content.size() < 4) {
        return refused("\nФайл " + e.name + " короче заголовка (4 байта)\n");
    }
    if (t.refused_long) {
        return refused("\nФайл " + e.name + " слишком длинный: больше 65535 байт для передачи\n");
    }

    const Told told = check_console(o.console, c, e, t, bk);
    if (told.sync_failed) {
        check(o.status == EXIT_LINE, "status " + std::to_string(o.status) + " after a failed sync");
    } else {
        check(o.status == (told.timed_out > 0 ? EXIT_UNSENT : EXIT_DONE),
              "status " + std::to_string(o.status) + " after " + std::to_string(told.timed_out) +
                  " bytes not sent");
        check(!(told.timed_out > 0 && !bk.obstructed && !t.slow),
              "no time-out on a free, fast line");
        check_timing(w, t.image);
    }
    check_line(o.line, t, told);
}

}  // namespace
}  // namespace bklink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bklink::fuzz::run_one(data, size);
    return 0;
}
