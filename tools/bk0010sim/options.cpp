/*
 * Turns the command line into an Options value, or ends the process with a message. parse_options
 * walks argv once and stores what each option says, with small helpers turning text into numbers,
 * times and signals. Rules that involve several options wait for check_combinations at the end, so
 * the options may come in any order. Errors go through usage_error, which does not return, so the
 * code after a failed test may count on good input.
 */
#include "tools/bk0010sim/options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tools/bk0010sim/clock.hpp"
#include "tools/bk0010sim/failure.hpp"

namespace bk0010sim {

namespace {

// Printed on stderr by usage_error and on stdout by --help.
const char USAGE[] =
    "usage: bk0010sim (--receive FILE | --send FILE) [options] -- command [args...]\n"
    "\n"
    "Plays a BK-0010 at the far end of a pty and runs the command with BKLINK_COM1\n"
    "and BKLINK_COM2 naming the pty (with --nullmodem: at the far end of DOSBox's\n"
    "nullmodem).  Exits with the command's status (128 + signal if it was killed;\n"
    "125 when the tool fails, 127 when the command cannot start).\n"
    "\n"
    "  --receive FILE    take a file from the command (sendel): FILE gets the stream,\n"
    "                    header and data, without the sync byte\n"
    "  --send FILE       send FILE, a program image (header and data), to the command\n"
    "                    (recvel) once it has set the line and read its go-ahead (the\n"
    "                    second line of its input, or the end of it)\n"
    "  --sync            (receive) the stream starts with the sync byte; answer 0125\n"
    "  --answer BYTE     (receive) as --sync, answering BYTE (0x55, 0125 or 85)\n"
    "  --no-answer       (receive) as --sync, leaving the sync byte unanswered\n"
    "  --unpaced         move bytes as fast as the pty takes them, not at the line rate\n"
    "  --pace BPS        move bytes at BPS bit/s whatever rate the command set (a pty\n"
    "                    carries any: for measuring a program at a rate it cannot set)\n"
    "  --input TEXT      the command's standard input, fed one line at a time; without\n"
    "                    it the tool's own standard input is passed on the same way\n"
    "  --pause N:MS      (send) keep the line idle for MS ms before byte N (from 0)\n"
    "  --hangup-after N  close the line (the pty master) once N bytes have gone over it\n"
    "  --signal-after N[:SIG]\n"
    "                    send SIG (INT, TERM, HUP, USR1 or a number; INT by default)\n"
    "                    to the command once N bytes have gone over it\n"
    "  --report FILE     write the report (key=value lines) to FILE, not to stderr\n"
    "  --timeout SEC     kill the command if it is still running after SEC seconds\n"
    "\n"
    "Bytes counted for --hangup-after and --signal-after are those the BK-0010 took\n"
    "(receive; the sync byte included) or sent (send); when sending, the tool first\n"
    "waits until the command has read them.\n"
    "\n"
    "DOSBox's nullmodem, for a DOS program in DOSBox:\n"
    "  --nullmodem       in place of the pty, listen on 127.0.0.1 and take one\n"
    "                    connection: the command starts DOSBox with serial1=nullmodem\n"
    "                    server:127.0.0.1 port:P, P in BKLINK_NULLMODEM_PORT.  DOSBox\n"
    "                    paces the line; the rate is not seen.  The BK-0010 holds CTS\n"
    "                    on, answers the sync byte and sends each byte once RTS is on,\n"
    "                    and --pause counts from there; the command's input does not\n"
    "                    hold sending back.  The hang-up closes the connection\n"
    "  --port P          listen at port P, not at a free one\n"
    "  --port-file FILE  write the port to FILE once listening\n"
    "  --cts-off-after N (receive) turn CTS off once N bytes have come (0: from the\n"
    "                    start); bytes already on their way still come\n"
    "  --cts-off-ms MS   (receive) turn it on again MS ms later; without: for good\n"
    "  --ignore-rts-from N\n"
    "                    (send) from byte N on, send without waiting for RTS: all the\n"
    "                    rest at once, as soon as RTS has fallen after byte N-1 (at\n"
    "                    once for 0).  DOSBox overruns a byte that the program leaves\n"
    "                    unread for 20 ms (its rxdelay) while another waits\n";

// Callers rely on this not returning: they have no fallback value after it. EXIT_TOOL is the
// status that the usage text promises when the tool itself fails.
[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "bk0010sim: %s\n\n%s", what.c_str(), USAGE);
    std::exit(EXIT_TOOL);
}

// Reads the whole text as one unsigned number. Base 10 takes "010" as ten; base 0 lets the prefix
// choose, so 0x55, 0125 and 85 all give 85.
unsigned long parse_number(const std::string& text, const std::string& option, int base = 10) {
    // strtoul accepts a sign and would turn "-1" into the largest unsigned long, so a leading sign
    // is refused before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        usage_error(option + ": not a number: " + text);
    }
    char* end = nullptr;
    // strtoul does not clear errno on success, so an old error would otherwise look like an
    // overflow. The return value alone cannot tell: the largest value is also a valid number.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    // An `end` short of the terminator means trailing text, as in "12x".
    if (errno != 0 || *end != '\0') {
        usage_error(option + ": not a number: " + text);
    }
    return v;
}

std::int64_t parse_ms(const std::string& text, const std::string& option) {
    return static_cast<std::int64_t>(parse_number(text, option)) * NS_PER_MS;
}

// The names match exactly, in capitals and without a SIG prefix. Other text must be a decimal
// number, so "15" passes and "SIGINT" ends in a usage error.
int parse_signal(const std::string& name) {
    if (name == "INT") {
        return SIGINT;
    }
    if (name == "TERM") {
        return SIGTERM;
    }
    if (name == "HUP") {
        return SIGHUP;
    }
    if (name == "KILL") {
        return SIGKILL;
    }
    if (name == "USR1") {
        return SIGUSR1;
    }
    return static_cast<int>(parse_number(name, "--signal-after"));
}

// N:VALUE, for --pause and --signal-after: the colon and VALUE optional
// unless `value_needed`.
std::pair<std::size_t, std::string> split_count(const std::string& text, const std::string& option,
                                                bool value_needed) {
    const std::size_t colon = text.find(':');
    // The message can name MS because --pause is the caller that needs a value.
    if (colon == std::string::npos && value_needed) {
        usage_error(option + " wants N:MS");
    }
    // "5:200" gives 5 and "200"; "5" gives 5 and "", since substr up to npos takes the whole text.
    // Only the first colon splits, so "5:2:3" leaves "2:3" for the value's own parser to refuse.
    return {parse_number(text.substr(0, colon), option),
            colon == std::string::npos ? "" : text.substr(colon + 1)};
}

// Options that go with one mode or one line only.
void check_combinations(const Options& opt, bool have_mode) {
    // Comes first because the later checks compare opt.mode, which means something only once a
    // mode was given.
    if (!have_mode) {
        usage_error("--receive or --send is needed");
    }
    if (opt.sync.expected && opt.mode != Mode::receive) {
        usage_error("--sync, --answer and --no-answer go with --receive");
    }
    if (opt.line.nullmodem) {
        // A pace_bps of 0 stands for "not given", which is why --pace refuses 0. The port and
        // off_ns tests below work the same way.
        if (!opt.line.paced || opt.line.pace_bps != 0) {
            usage_error("--unpaced and --pace go with the pty: DOSBox paces the nullmodem");
        }
    } else if (opt.line.port != 0 || !opt.line.port_file.empty() || opt.cts.off_after ||
               opt.cts.off_ns != 0 || opt.ignore_rts_from) {
        usage_error(
            "--port, --port-file, --cts-off-after, --cts-off-ms and --ignore-rts-from "
            "go with --nullmodem: a pty has no modem lines");
    }
    // off_after is tested for presence, not for its value, because 0 is a real setting: CTS off
    // from the start.
    if ((opt.cts.off_after || opt.cts.off_ns != 0) && opt.mode != Mode::receive) {
        usage_error("--cts-off-after and --cts-off-ms go with --receive");
    }
    if (opt.cts.off_ns != 0 && !opt.cts.off_after) {
        usage_error("--cts-off-ms needs --cts-off-after");
    }
    if (opt.ignore_rts_from && opt.mode != Mode::send) {
        usage_error("--ignore-rts-from goes with --send");
    }
    // Also catches a command line without "--", where the option loop runs to the end of argv and
    // leaves no words for the command.
    if (opt.command.empty()) {
        usage_error("no command after --");
    }
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options opt;
    bool have_mode = false;
    int i = 1;
    // Takes the word after the option and moves `i` onto it, so the loop's own ++i then steps past
    // it. The word is taken whatever it looks like: "--report --sync" names a report file
    // "--sync".
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc) {
            usage_error(option + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            // The break skips the loop's increment, so `i` must be moved here to the command's
            // first word. A later "--" belongs to the command.
            ++i;
            break;
        }
        if (a == "--receive" || a == "--send") {
            // Giving the same mode twice is refused too, whereas a repeated --report or --timeout
            // simply replaces the earlier value.
            if (have_mode) {
                usage_error("only one of --receive and --send");
            }
            have_mode = true;
            opt.mode = a == "--receive" ? Mode::receive : Mode::send;
            opt.file = value(a);
        } else if (a == "--sync") {
            // --sync, --answer and --no-answer all write this one setting, so the last one given
            // wins. An empty answer, as --no-answer stores, still expects the sync byte.
            opt.sync = {true, 0x55};
        } else if (a == "--answer") {
            const unsigned long b = parse_number(value(a), a, 0);
            // Tested before the cast, which would otherwise cut 0x155 down to 0x55.
            if (b > 0xFF) {
                usage_error("--answer: not a byte");
            }
            opt.sync = {true, static_cast<std::uint8_t>(b)};
        } else if (a == "--no-answer") {
            opt.sync = {true, std::nullopt};
        } else if (a == "--unpaced") {
            opt.line.paced = false;
        } else if (a == "--pace") {
            opt.line.pace_bps = parse_number(value(a), a);
            if (opt.line.pace_bps == 0) {
                usage_error("--pace: the rate cannot be 0");
            }
        } else if (a == "--input") {
            opt.input = value(a);
        } else if (a == "--pause") {
            const auto [n, ms] = split_count(value(a), a, true);
            // Stored under its byte number, so pauses at different bytes add up and a second one
            // at the same byte replaces the first.
            opt.pause_ns[n] = parse_ms(ms, a);
        } else if (a == "--hangup-after") {
            opt.actions.hangup_after = parse_number(value(a), a);
        } else if (a == "--signal-after") {
            const auto [n, sig] = split_count(value(a), a, false);
            opt.actions.signal_after = n;
            // Without a SIG part, as in "100" or "100:", signal_number keeps its default.
            if (!sig.empty()) {
                opt.actions.signal_number = parse_signal(sig);
            }
        } else if (a == "--report") {
            opt.report_path = value(a);
        } else if (a == "--timeout") {
            opt.timeout_ns = static_cast<std::int64_t>(parse_number(value(a), a)) * NS_PER_S;
        } else if (a == "--nullmodem") {
            opt.line.nullmodem = true;
        } else if (a == "--port") {
            const unsigned long port = parse_number(value(a), a);
            // The range is checked while the number is still wide: 65616 would narrow to port 80.
            // 0 is refused because it marks the port as not given.
            if (port == 0 || port > std::numeric_limits<std::uint16_t>::max()) {
                usage_error("--port: not a port: " + std::to_string(port));
            }
            opt.line.port = static_cast<std::uint16_t>(port);
        } else if (a == "--port-file") {
            opt.line.port_file = value(a);
        } else if (a == "--cts-off-after") {
            opt.cts.off_after = parse_number(value(a), a);
        } else if (a == "--cts-off-ms") {
            opt.cts.off_ns = parse_ms(value(a), a);
            if (opt.cts.off_ns == 0) {
                usage_error("--cts-off-ms: 0 ms is no time off");
            }
        } else if (a == "--ignore-rts-from") {
            opt.ignore_rts_from = parse_number(value(a), a);
        } else if (a == "--help" || a == "-h") {
            // Acts as soon as it is reached, so --help works without a mode or a command, but an
            // error in an earlier option is reported first.
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else {
            usage_error("unknown option " + a);
        }
    }
    // `i` stands just past "--", or at argc if there was none. The words are copied as they are,
    // so the command's own options are not parsed here.
    for (; i < argc; ++i) {
        opt.command.emplace_back(argv[i]);
    }
    check_combinations(opt, have_mode);
    return opt;
}

}  // namespace bk0010sim
