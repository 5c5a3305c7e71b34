// DOSBox, headless, as the DOS programs' test machine.
//
// One session is one DOSBox process: a folder of this machine mounted as
// C:, a batch file that runs the programs in order, each with its standard
// output redirected to a file on C: (and its standard input from one, if
// given), and brings each errorlevel back in a file of its own.  DOSBox
// runs with SDL's dummy video and audio drivers (else it writes terminal
// escape codes), fixed cycles, no sound, and quits when the batch is done.
//
// With a line, COM1 (or COM2) is `nullmodem server:127.0.0.1 port:P`:
// DOSBox connects, as it starts, to the listener at P, which must be open
// first (the test's own, or bk0010sim's: tests/dos/host/dosbox_run.cpp);
// the other ports are disabled.  DOSBox holds what a program sent last
// for up to 12 ms before its socket sees it, and loses it when it quits
// sooner: a session with a line should end with a run that waits a few
// ticks (PROBE WAIT 2).
//
// Every wait is bounded.  DOSBox runs only under tools/noserial, where no
// serial device node of this machine is visible (tests/dos/noserial_run.sh
// sees to it): start() refuses elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bklink::dostest {

// One program run: the command as typed at the DOS prompt, without
// redirection, and its standard input (none when empty).
struct DosRun {
    std::string command;
    std::string input;
};

struct RunResult {
    int errorlevel = -1;  // -1: the batch never got as far as this run's
    std::string output;   // its standard output, byte for byte
};

class DosboxSession {
  public:
    // `drive` becomes C:; it is emptied first.  DOSBox's configuration and
    // its own output go beside it (drive + ".conf", drive + ".log").
    DosboxSession(std::string dosbox, std::filesystem::path drive);
    // Kills DOSBox if it still runs.
    ~DosboxSession();
    DosboxSession(const DosboxSession&) = delete;
    DosboxSession& operator=(const DosboxSession&) = delete;

    // Puts a file on C: (a DOS name: upper case, 8.3).
    void put_file(const std::string& dos_name, const std::string& bytes);
    void copy_file(const std::filesystem::path& from, const std::string& dos_name);

    // Starts DOSBox on `runs`, COM1 (or COM2, `on_com2`) a nullmodem to
    // 127.0.0.1:`port` (0: disabled), the other port disabled.  Returns ""
    // or what went wrong.
    std::string start(const std::vector<DosRun>& runs, std::uint16_t port, bool on_com2 = false);
    // Whether DOSBox still runs.
    bool running();
    // Waits for DOSBox to quit, killing it after `timeout`; then what each
    // run left.  timed_out() says whether it had to be killed.
    std::vector<RunResult> finish(std::chrono::milliseconds timeout);
    bool timed_out() const { return timed_out_; }
    // How long DOSBox ran.
    std::chrono::milliseconds duration() const;

    // A file of C: ("" when it is not there), and DOSBox's own output.
    std::string file(const std::string& dos_name) const;
    std::string log() const;

  private:
    void write_batch(const std::vector<DosRun>& runs);
    std::string write_configuration(std::uint16_t port, bool on_com2);

    std::string dosbox_;
    std::filesystem::path drive_;
    std::size_t runs_ = 0;
    pid_t pid_ = -1;
    bool timed_out_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point ended_;
};

}  // namespace bklink::dostest
