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
#include <string>
#include <vector>

#include "fuzz_world.hpp"
#include "link/backends/sim8250.hpp"
#include "sendel_case.hpp"
#include "sender/sendel.hpp"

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
    const std::size_t dot = e.name.find('.');
    e.ext = dot == std::string::npos ? "" : e.name.substr(dot);
    if (e.name.size() > 12) {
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

// The BK-0010 taking the file: answers the first byte that reaches it and
// plays the fuzzer's CTS and THR script.
class ScriptedBk : public sim::SimPeer {
  public:
    ScriptedBk(const SendelCase& c, bool image) : c_(c), image_(image) {}

    void start(sim::Sim8250& uart) {
        if (c_.stale_byte) {
            uart.arrive(0xAA);
        }
        for (const LineEvent& e : c_.events) {
            if (e.kind == LineEvent::cts_off_at_start) {
                cts_off(uart, e.ns);
            }
        }
    }

    void on_byte_start(sim::Sim8250& uart, std::uint8_t /*byte*/) override {
        const std::size_t index = started_++;
        for (const LineEvent& e : c_.events) {
            if (e.at_byte != index) {
                continue;
            }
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
                    if (!(image_ && index == 0)) {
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
    bool image_;
    std::size_t started_ = 0;
    std::int64_t cts_off_until_ = 0;
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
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
        const std::string& text = writes[i].text;
        const std::string before = i == 0 ? "" : writes[i - 1].text;
        const std::int32_t ticks =
            w.tick_at(writes[i].ns) - w.tick_at(i == 0 ? 0 : writes[i - 1].ns);
        if (text == TIMED_OUT) {
            const bool right_after =
                (i == 0 && image) ||
                (before.size() > 3 && before.substr(before.size() - 3) == "  \r") ||
                starts_with(before, "Передается ");
            check(ticks >= 3 && (!right_after || ticks <= 4),
                  "a send timed out after " + std::to_string(ticks) + " ticks, after \"" + before +
                      "\"");
        } else if (text == "\nПрием из БК не работает по времени\n") {
            check(ticks == 10 || ticks == 11,
                  "the sync answer timed out after " + std::to_string(ticks) + " ticks");
        }
    }
}

void run_one(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    SendelCase c = read_sendel_case(in);
    for (std::string& a : c.args) {
        a.resize(std::strlen(a.c_str()));  // what a C argument vector can hold
    }
    const Expected e = expect_command_line(c.args);
    const std::int64_t frame_ns = frame_ns_at(e.divisor);
    // A line this slow cannot take every byte within out_port's 3 ticks.
    const bool slow = frame_ns > 2 * TICK_NS - 1'000'000;

    // The file.  Long files and lengths only on a long run, since they take
    // long; a slow line gets a short file.
    Bytes content = c.file;
    if (c.long_run && !slow) {
        content.insert(content.end(), c.fill_count, c.fill_byte);
        c.machine.access_ns = 200'000;
    }
    const std::string ext_lower = [&] {
        std::string x = e.ext;
        for (char& ch : x) {
            ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
        return x;
    }();
    const bool image = ext_lower == ".pbk";
    const bool text = ext_lower == ".tbk";
    if (slow && content.size() > 20) {
        content.resize(20);
    }
    if (image && content.size() >= 4) {
        if (slow) {
            content[2] &= 0x0F;
            content[3] = 0;
        } else if (!c.long_run) {
            content[3] &= 0x03;
        }
    }

    const InScratchDir in_scratch;
    show_on_failure(nullptr);
    if (c.file_exists && !c.args.empty()) {
        write_whole_file(c.args[0], content);
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool reachable = !c.args.empty() && ScratchFiles::reachable(e.name);
    const bool is_dir = reachable && fs::is_directory(e.name, ec);
    const bool is_file = reachable && fs::is_regular_file(e.name, ec);

    World w(c.machine);
    ScriptedBk bk(c, image);
    sim::Sim8250& uart = w.ports.uart(e.base);
    uart.attach(&bk);
    bk.start(uart);

    // The stream the file's class defines.
    Bytes header;
    Bytes payload;
    bool refused_long = false;
    if (image) {
        if (content.size() >= 4) {
            header.assign(content.begin(), content.begin() + 4);
            const std::size_t length = header[2] | (std::size_t{header[3]} << 8);
            for (std::size_t k = 0; k < length; ++k) {
                payload.push_back(4 + k < content.size() ? content[4 + k] : 0xFF);
            }
        }
    } else {
        for (const std::uint8_t b : content) {
            if (!(text && b == 0x0D)) {
                payload.push_back(b);
            }
        }
        refused_long = payload.size() > 0xFFFF;
        header = {0, 0, static_cast<std::uint8_t>(payload.size() & 0xFF),
                  static_cast<std::uint8_t>((payload.size() >> 8) & 0xFF)};
    }
    const std::size_t stream_size = (image ? 1 : 0) + header.size() + payload.size();

    std::int64_t scripted_ns = c.answer_delay_ns;
    for (const LineEvent& ev : c.events) {
        scripted_ns += ev.ns;
    }
    const std::int64_t bound_ns =
        scripted_ns + static_cast<std::int64_t>(stream_size + 1) * (frame_ns + 4 * TICK_NS) +
        40 * TICK_NS;
    w.clock.set_deadline(bound_ns);

    std::vector<std::string> argv_text = {"sendel"};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<const char*> argv;
    for (const std::string& a : argv_text) {
        argv.push_back(a.c_str());
    }
    System sys = w.system();
    int status = -1;
    bool deadline = false;
    try {
        status = sendel_main(static_cast<int>(argv.size()), argv.data(), sys);
    } catch (const sim::SimDeadline&) {
        deadline = true;
    }
    w.drain(3 * frame_ns + 1'000'000'000);
    const Bytes line = uart.line_bytes();
    const std::string& console = w.sink.bytes;
    show_on_failure(&console);

    check(line == bk.received, "the BK-0010 got what went on the line");
    if (deadline) {
        check(bk.stopped, "the run ended within its bound, or CTS went off for good");
        Bytes stream = image ? Bytes{SYNC} : Bytes{};
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), payload.begin(), payload.end());
        check(is_subsequence(line, stream), "a stopped run sent a part of its stream");
        return;
    }

    // Refused before the port is touched.
    if (e.status >= 0 || !reachable || (!is_file && !is_dir)) {
        const int want = e.status >= 0 ? e.status : EXIT_FILE;
        check(status == want, "status " + std::to_string(status) + " of a refused run");
        check(console == (e.status >= 0 ? e.console : "\nНе могу открыть файл " + e.name + "\n"),
              "the refusal's message");
        check(w.ports.opened().empty(), "no port touched by a refused run");
        return;
    }
    check(w.ports.opened() == std::vector<int>{e.base}, "the port chosen is the one opened");
    check(uart.divisor() == (e.divisor == 0 ? 65536 : e.divisor), "the divisor chosen is set");

    // Files that cannot be sent.
    const auto refused = [&](const std::string& message) {
        check(status == EXIT_FILE, "status " + std::to_string(status) + " of a file not sent");
        check(console == message, "the message for a file not sent");
        check(line.empty(), "nothing sent of a file not sent");
    };
    if (is_dir) {
        return refused("\nОшибка чтения файла " + e.name + "\n");
    }
    if (image && content.size() < 4) {
        return refused("\nФайл " + e.name + " короче заголовка (4 байта)\n");
    }
    if (refused_long) {
        return refused("\nФайл " + e.name + " слишком длинный: больше 65535 байт для передачи\n");
    }

    ConsoleCursor cur(console);
    std::size_t timed_out = 0;
    std::size_t line_pos = 0;
    if (image) {
        const bool sync_lost = cur.take(TIMED_OUT);
        timed_out += sync_lost ? 1 : 0;
        cur.expect("\nПередан байт 0125n", "the sync byte");
        // When the answer lands, counted from the start of sendel's wait.
        const std::int64_t answer_at = frame_ns + c.answer_delay_ns;
        const bool answer_can_come =
            c.answer && !sync_lost && answer_at <= 10 * TICK_NS + 1'000'000;
        const bool answer_can_miss = !c.answer || sync_lost || answer_at >= 9 * TICK_NS - 1'000'000;
        bool synced = false;
        if (cur.take("\nПринят байт ")) {
            check(answer_can_come && !c.answer_framing_error, "an answer received in time");
            cur.expect(octal(*c.answer) + "\n", "the answer");
            synced = *c.answer == SYNC;
        } else if (cur.take("\nПрием из БК не работает по времени\n")) {
            check(answer_can_miss, "a time-out only when no answer came in time");
        } else {
            cur.expect("\nОшибка при приеме", "the answer's line error");
            check(answer_can_come && c.answer_framing_error,
                  "a line error only on a damaged answer");
        }
        if (!synced) {
            cur.expect("\nОшибка при приеме-передаче\n", "a failed sync");
            check(cur.at_end(), "nothing after a failed sync");
            check(status == EXIT_LINE, "status " + std::to_string(status) + " after a failed sync");
            check(line == (sync_lost ? Bytes{} : Bytes{SYNC}), "only the sync byte sent");
            check(!(c.answer == SYNC && !c.answer_framing_error && !bk.obstructed && !slow &&
                    answer_at < 9 * TICK_NS - 1'000'000),
                  "a sync answered in time on a free line succeeds");
            return;
        }
        check(!line.empty() && line[0] == SYNC, "the sync byte first");
        line_pos = 1;
    }

    const std::size_t header_lost = cur.take_all(TIMED_OUT);
    timed_out += header_lost;
    const auto adr = static_cast<std::uint16_t>(image ? header[0] | (header[1] << 8) : 0);
    cur.expect("Передается файл " + e.name + " по адресу=" + octal(adr) +
                   " длиной=" + decimal(static_cast<std::int16_t>(payload.size())) + "\n",
               "the announcement");
    cur.expect(std::string(text ? "Передается текстовый файл с расширением "
                                : "Передается не текстовый файл с расширением ") +
                   e.ext + "\n",
               "the class message");
    Bytes data_sent;
    for (std::size_t k = 0; k < payload.size(); ++k) {
        if (cur.take(TIMED_OUT)) {
            ++timed_out;
        } else {
            data_sent.push_back(payload[k]);
        }
        cur.expect(octal(static_cast<std::uint16_t>(payload.size() - k - 1)) + "  \r",
                   "progress line " + std::to_string(k));
    }
    if (timed_out > 0) {
        cur.expect("\nНе передано байт: " + octal(static_cast<std::uint16_t>(timed_out)) + "\n",
                   "the count of bytes not sent");
    }
    check(cur.at_end(), "nothing after the end: \"" + std::string(cur.rest().substr(0, 80)) + "\"");
    check(status == (timed_out > 0 ? EXIT_UNSENT : EXIT_DONE),
          "status " + std::to_string(status) + " after " + std::to_string(timed_out) +
              " bytes not sent");
    check(!(timed_out > 0 && !bk.obstructed && !slow), "no time-out on a free, fast line");

    check_timing(w, image);

    const std::size_t header_sent = 4 - header_lost;
    check(line.size() == line_pos + header_sent + data_sent.size(),
          "line holds " + std::to_string(line.size()) + " bytes");
    check(is_subsequence(Bytes(line.begin() + static_cast<std::ptrdiff_t>(line_pos),
                               line.begin() + static_cast<std::ptrdiff_t>(line_pos + header_sent)),
                         header),
          "the header's bytes that went out, in order");
    check(Bytes(line.begin() + static_cast<std::ptrdiff_t>(line_pos + header_sent), line.end()) ==
              data_sent,
          "the data bytes that went out");
}

}  // namespace
}  // namespace bklink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bklink::fuzz::run_one(data, size);
    return 0;
}
