// dosbox_run: one DOSBox session as a command, for bk0010sim's nullmodem.
//
//   bk0010sim --nullmodem ... -- dosbox_run [options] DRIVE -- COMMAND...
//
// DRIVE (emptied first) becomes C:, with the files of --put; each COMMAND
// is a DOS command line, run in order by a batch file, its standard output
// into OUTn.TXT and its errorlevel into ELn.TXT on C: (n from 1).  COM1 is
// `nullmodem server:127.0.0.1 port:P` with P from BKLINK_NULLMODEM_PORT,
// which bk0010sim sets (disabled without it); with --com2, COM2 is and COM1
// is disabled.  DOSBox holds what a program
// sent last up to 12 ms and loses it when it quits sooner: a session with a
// line ends with a run that waits a few ticks (PROBE WAIT 2).
//
// Options: --dosbox PATH (else BKLINK_DOSBOX, else dosbox from PATH),
// --put FILE (copied to C: under its own name, upper case), --timeout SEC
// (60 by default: DOSBox is killed after it), --com2 (the line on COM2).
//
// Exit status: the first run's errorlevel; 124 when DOSBox had to be
// killed, 126 when it could not start or the first run left no errorlevel,
// 2 for a wrong command line.  DOSBox runs only under tools/noserial.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dosbox_session.hpp"

namespace {

namespace fs = std::filesystem;
using bklink::dostest::DosboxSession;
using bklink::dostest::DosRun;

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TIMED_OUT = 124;
constexpr int EXIT_NOT_RUN = 126;

[[noreturn]] void usage(const std::string& what) {
    std::fprintf(
        stderr,
        "dosbox_run: %s\n"
        "usage: dosbox_run [--dosbox PATH] [--put FILE]... [--timeout SEC] [--com2] DRIVE -- "
        "COMMAND...\n",
        what.c_str());
    std::exit(EXIT_USAGE);
}

// A port number, or 0 for no line.
std::uint16_t com1_port() {
    const char* text = std::getenv("BKLINK_NULLMODEM_PORT");
    if (text == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || port == 0 || port > 65535) {
        usage(std::string("BKLINK_NULLMODEM_PORT is no port: ") + text);
    }
    return static_cast<std::uint16_t>(port);
}

std::string dos_name(const fs::path& file) {
    std::string name = file.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_environment = std::getenv("BKLINK_DOSBOX");
    std::string dosbox = from_environment != nullptr ? from_environment : "dosbox";
    std::vector<fs::path> files;
    long timeout_s = 60;
    bool on_com2 = false;
    std::string drive;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string a = argv[i];
        if ((a == "--dosbox" || a == "--put" || a == "--timeout") && i + 1 >= argc) {
            usage(a + " needs a value");
        }
        if (a == "--dosbox") {
            dosbox = argv[++i];
        } else if (a == "--put") {
            files.emplace_back(argv[++i]);
        } else if (a == "--com2") {
            on_com2 = true;
        } else if (a == "--timeout") {
            timeout_s = std::strtol(argv[++i], nullptr, 10);
            if (timeout_s <= 0) {
                usage("--timeout wants seconds");
            }
        } else if (drive.empty() && a.rfind("--", 0) != 0) {
            drive = a;
        } else {
            usage("unknown argument " + a);
        }
    }
    std::vector<DosRun> runs;
    for (++i; i < argc; ++i) {
        runs.push_back({argv[i], ""});
    }
    if (drive.empty() || runs.empty()) {
        usage("a drive and at least one command are needed");
    }
    const std::uint16_t port = com1_port();

    DosboxSession session(dosbox, drive);
    for (const fs::path& f : files) {
        session.copy_file(f, dos_name(f));
    }
    if (const std::string error = session.start(runs, port, on_com2); !error.empty()) {
        std::fprintf(stderr, "dosbox_run: %s\n", error.c_str());
        return EXIT_NOT_RUN;
    }
    const std::vector<bklink::dostest::RunResult> results =
        session.finish(std::chrono::seconds(timeout_s));
    if (session.timed_out()) {
        std::fprintf(stderr, "dosbox_run: DOSBox did not quit within %ld s; its output:\n%s",
                     timeout_s, session.log().c_str());
        return EXIT_TIMED_OUT;
    }
    if (results[0].errorlevel < 0) {
        std::fprintf(stderr, "dosbox_run: the first run left no errorlevel; DOSBox's output:\n%s",
                     session.log().c_str());
        return EXIT_NOT_RUN;
    }
    return results[0].errorlevel;
}
