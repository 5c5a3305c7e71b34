// The built programs as users run them: each run goes through bk0010sim,
// which puts the simulated BK-0010 on a pty and sets BKLINK_COM1 and
// BKLINK_COM2 to it, in a scratch directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bklink::e2e {

using Bytes = std::vector<std::uint8_t>;

// What one run left behind.
struct PtyRun {
    int status = -1;                            // the program's exit status, 128 + n after signal n
    std::string console;                        // its standard output, byte for byte
    std::string errors;                         // standard error: the program's and the tool's own
    std::map<std::string, std::string> report;  // bk0010sim's key=value report

    // A report value; "" (and a test failure) when the key is missing.
    std::string operator[](const std::string& key) const;
};

// The expected console text: the programs write code page 866 when their
// output is not a terminal.
std::string cp866(std::string_view utf8);
// "%o" as the programs print it.
std::string oct(long value);
// "%d" as the programs print it: the 16-bit value, signed.
std::string dec(long value);

// The message for the line that went away under `run`: bk0010sim closed the
// pty's master, which the program's end reads as a hang-up (EIO).
std::string line_lost(const PtyRun& run);

// A program image: address, length, data.
Bytes image(std::uint16_t address, const Bytes& data);
// Every byte value, and the sequences a receiver's error marking must not
// mistake for marks (0xFF 0x00 0x00, 0xFF 0xFF).
Bytes all_byte_values();

// The program under bk0010sim, as a test sees it while the run lasts.
class Watched {
  public:
    Watched(pid_t sim, std::string program) : sim_(sim), program_(std::move(program)) {}

    // The program's process, once it has started (the tool's child after its
    // exec); 0 before.
    pid_t pid();
    // Its state as /proc shows it: 'S' sleeping, 'T' stopped, ...; 0 when it
    // is not there.
    char state();
    // Whether it has been asleep, without reading or writing a byte, since
    // the first of the calls that found it so, 50 ms or more ago: it waits
    // on something.
    bool blocked();
    // Whether it is asleep in poll(), as in a wait for the line that looks
    // again at each tick, where blocked() never finds it quiet long enough.
    bool polling();
    // Whether it has the file `path` open.
    bool has_open(const std::filesystem::path& path);
    // Whether it waits in a read of its descriptor `fd`.
    bool reading(int fd);
    // What it has written to its standard output so far, where that is a
    // pipe of the test's (RunSetup::stdout_pipe); "" otherwise.
    const std::string& console();
    // What its descriptor `fd` refers to: a path, "pipe:[...]", ...; "" for
    // none.
    std::string descriptor(int fd);
    void signal(int signal_number);

  private:
    friend class PtyTest;
    std::string sample();  // state, CPU times and I/O counts, or ""

    pid_t sim_;
    std::string program_;
    int console_fd_ = -1;  // the read end of the standard output's pipe
    std::string console_;
    pid_t pid_ = 0;
    std::string quiet_sample_;
    std::chrono::steady_clock::time_point quiet_since_;
};

// How a run differs from a plain one.
struct RunSetup {
    std::vector<std::string> env;  // NAME=VALUE, for the program
    // A shell redirection that the program starts with, such as ">&-".
    std::string redirect;
    // bk0010sim's own standard input (which it hands on to the program):
    // this text, and then no end until the run is over.
    std::optional<std::string> held_input;
    // The program's standard output: a pipe that is full and never read.
    // The run's console is then whatever went into it after the filling.
    bool stdout_full = false;
    // The program's standard output: a pipe that the test reads as the run
    // goes (Watched::console()), as `recvel | tee log` has it.
    bool stdout_pipe = false;
    // Called every few milliseconds while the run lasts.
    std::function<void(Watched&)> watch;
};

// Why the tests cannot run here ("" when they can).  main() sets it once,
// before any test; each test then skips with it.
void set_skip_reason(std::string reason);

// Runs each test in a fresh scratch directory, where its programs run too.
class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // bk0010sim `sim_args` -- `program` `args`, standard input from
    // /dev/null (recvel's input goes through --input).  Every wait is bounded:
    // the tool stops the program after program_timeout_s_ (a minute unless
    // a test needs longer), and the run itself is killed after twice that.
    PtyRun run(const std::vector<std::string>& sim_args, const std::string& program,
               const std::vector<std::string>& args = {}, const RunSetup& setup = {});
    PtyRun sendel(const std::vector<std::string>& sim_args, const std::vector<std::string>& args,
                  const RunSetup& setup = {}) {
        return run(sim_args, SENDEL, args, setup);
    }
    PtyRun recvel(const std::vector<std::string>& sim_args, const RunSetup& setup = {}) {
        return run(sim_args, RECVEL, {}, setup);
    }

    // Mounts a tmpfs of `bytes` at `name` in the scratch directory, in a
    // mount namespace of this process's own, read-only if asked; false where
    // that cannot be done (not root).  Unmounted when the test ends.
    bool small_disk(const std::string& name, std::size_t bytes, bool read_only = false);

    void write_file(const std::string& name, const Bytes& bytes) const;
    Bytes read_file(const std::string& name) const;
    bool exists(const std::string& name) const;

    static const std::string SENDEL;
    static const std::string RECVEL;

    std::filesystem::path dir_;
    int program_timeout_s_ = 60;

  private:
    std::vector<std::filesystem::path> mounts_;
};

}  // namespace bklink::e2e
