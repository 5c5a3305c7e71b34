// The built programs as users run them: each run goes through bk0010sim,
// which puts the simulated BK-0010 on a pty and sets BKLINK_COM1 and
// BKLINK_COM2 to it, in a scratch directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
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
               const std::vector<std::string>& args = {});
    PtyRun sendel(const std::vector<std::string>& sim_args, const std::vector<std::string>& args) {
        return run(sim_args, SENDEL, args);
    }
    PtyRun recvel(const std::vector<std::string>& sim_args) { return run(sim_args, RECVEL); }

    void write_file(const std::string& name, const Bytes& bytes) const;
    Bytes read_file(const std::string& name) const;
    bool exists(const std::string& name) const;

    static const std::string SENDEL;
    static const std::string RECVEL;

    std::filesystem::path dir_;
    int program_timeout_s_ = 60;
};

}  // namespace bklink::e2e
