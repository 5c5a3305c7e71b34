/*
 * Runs a list of DOS commands in a DOSBox child process and collects what each one left. start()
 * writes the batch files and the configuration, then forks; from there on parent and child share
 * only files in and beside the drive folder. finish() polls until the child is gone, or kills it,
 * and only then reads the output and errorlevel files. pid_ is positive just while there is a
 * child to reap, and the polling, the killing and the destructor all depend on that.
 */
#include "dosbox_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bklink::dostest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int HIGHEST_ERRORLEVEL = 255;

// The stream is a temporary, so the file is closed when the statement ends, before DOSBox can be
// started on it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as "", which finish() takes to mean that the batch did not
// get that far.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Indexes count from 0 but the names from 1: OUT with i = 0 is OUT1.TXT.
std::string numbered(const char* stem, std::size_t i, const char* ext) {
    return stem + std::to_string(i + 1) + ext;
}

// EL.BAT FILE: the errorlevel, in decimal, into FILE.  IF ERRORLEVEL k
// holds for k and above, so the tests go from the top down.
std::string errorlevel_batch() {
    std::string text = "@ECHO OFF\r\n";
    // With errorlevel 3 the tests for 255 down to 4 fail and the one for 3 jumps to L3. Going
    // upwards, the test for 1 would catch every value but 0.
    for (int k = HIGHEST_ERRORLEVEL; k >= 1; --k) {
        text += "IF ERRORLEVEL " + std::to_string(k) + " GOTO L" + std::to_string(k) + "\r\n";
    }
    // Reached when no test held, so the errorlevel is 0. The GOTO keeps it from running on into
    // the first label, which would overwrite the file.
    text += "ECHO 0 > %1\r\nGOTO END\r\n";
    for (int k = HIGHEST_ERRORLEVEL; k >= 1; --k) {
        text += ":L" + std::to_string(k) + "\r\nECHO " + std::to_string(k) + " > %1\r\n" +
                "GOTO END\r\n";
    }
    return text + ":END\r\n";
}

}  // namespace

DosboxSession::DosboxSession(std::string dosbox, fs::path drive)
    : dosbox_(std::move(dosbox)), drive_(fs::absolute(drive)) {
    // Deletes everything below the folder, so it must hold nothing worth keeping. It also removes
    // the result files of an earlier session, which would otherwise pass for this one's.
    fs::remove_all(drive_);
    fs::create_directories(drive_);
}

DosboxSession::~DosboxSession() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void DosboxSession::put_file(const std::string& dos_name, const std::string& bytes) {
    write_file(drive_ / dos_name, bytes);
}

void DosboxSession::copy_file(const fs::path& from, const std::string& dos_name) {
    fs::copy_file(from, drive_ / dos_name, fs::copy_options::overwrite_existing);
}

void DosboxSession::write_batch(const std::vector<DosRun>& runs) {
    std::string batch = "@ECHO OFF\r\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string line = runs[i].command;
        if (!runs[i].input.empty()) {
            put_file(numbered("IN", i, ".TXT"), runs[i].input);
            line += " < " + numbered("IN", i, ".TXT");
        }
        batch += line + " > " + numbered("OUT", i, ".TXT") + "\r\n";
        // Comes straight after the run, before another command can change the errorlevel. Without
        // CALL, DOS would not return to RUN.BAT and the later runs would be skipped.
        batch += "CALL EL.BAT " + numbered("EL", i, ".TXT") + "\r\n";
    }
    put_file("RUN.BAT", batch);
    put_file("EL.BAT", errorlevel_batch());
    // finish() returns this many results, however far the batch came.
    runs_ = runs.size();
}

std::string DosboxSession::write_configuration(std::uint16_t port, bool on_com2) {
    const std::string line =
        port != 0 ? "nullmodem server:127.0.0.1 port:" + std::to_string(port) : "disabled";
    const std::string com1 = on_com2 ? "disabled" : line;
    const std::string com2 = on_com2 ? line : "disabled";
    // The autoexec lines drive the session: mount the folder, run the batch, then exit, which ends
    // the process that finish() waits for.
    std::string conf =
        "[sdl]\nfullscreen=false\noutput=surface\nautolock=false\n"
        "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
        "[cpu]\ncore=normal\ncputype=auto\ncycles=fixed 20000\n"
        "[mixer]\nnosound=true\n"
        "[midi]\nmpu401=none\nmididevice=none\n"
        "[sblaster]\nsbtype=none\n"
        "[gus]\ngus=false\n"
        "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
        "[joystick]\njoysticktype=none\n"
        "[serial]\nserial1=" +
        com1 + "\nserial2=" + com2 +
        "\nserial3=disabled\nserial4=disabled\n"
        "[dos]\nxms=true\nems=true\numb=true\nkeyboardlayout=none\n"
        "[ipx]\nipx=false\n"
        "[autoexec]\n"
        "mount c \"" +
        drive_.string() +
        "\"\n"
        "c:\n"
        "call RUN.BAT\n"
        "exit\n";
    // The suffix is added to the string, not as a path element: /work/c gives /work/c.conf, beside
    // the folder and so not visible on C:.
    const fs::path path = drive_.string() + ".conf";
    write_file(path, conf);
    return path.string();
}

std::string DosboxSession::start(const std::vector<DosRun>& runs, std::uint16_t port,
                                 bool on_com2) {
    // Checked before anything is written or forked, so a refusal leaves no batch files and no
    // process.
    const char* guard = std::getenv("NOSERIAL_DEVICES");
    if (guard == nullptr || std::strcmp(guard, "hidden") != 0) {
        return "DOSBox runs only under tools/noserial, with the serial devices hidden";
    }
    write_batch(runs);
    const std::string conf = write_configuration(port, on_com2);
    const std::string log = drive_.string() + ".log";

    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) {
        return std::string("fork: ") + std::strerror(errno);
    }
    // The child leaves only through exec or _exit, never by returning into the test's code. Its
    // 126 (no input or log) and 127 (DOSBox not found) do not reach the caller: start() has
    // returned "" and the runs keep errorlevel -1.
    if (pid_ == 0) {
        // DOSBox goes when the test goes, even if the test is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            ::_exit(126);
        }
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Its home is the work folder: nothing of it lands in the user's.
        ::setenv("HOME", drive_.parent_path().c_str(), 1);
        ::execlp(dosbox_.c_str(), dosbox_.c_str(), "-conf", conf.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return "";
}

bool DosboxSession::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG makes this a poll: 0 while the child lives, its pid once it has ended. That call
    // also reaps it, so pid_ is cleared at once and no later kill can hit a reused number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = Clock::now();
        return false;
    }
    return true;
}

std::vector<RunResult> DosboxSession::finish(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asks once more, since DOSBox may have quit between the last poll and the deadline; that does
    // not count as a timeout.
    if (running()) {
        timed_out_ = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ended_ = Clock::now();
    }
    std::vector<RunResult> results(runs_);
    for (std::size_t i = 0; i < runs_; ++i) {
        results[i].output = file(numbered("OUT", i, ".TXT"));
        const std::string level = file(numbered("EL", i, ".TXT"));
        // An empty text would make stoi throw, so a run without its file keeps -1. For "3 " and a
        // line end stoi stops after the digit and gives 3.
        if (!level.empty()) {
            results[i].errorlevel = std::stoi(level);
        }
    }
    return results;
}

// Holds only after running() has returned false for a started session or finish() has returned, as
// ended_ is set there. It is the moment the end was noticed, so a few milliseconds of polling may
// be included.
std::chrono::milliseconds DosboxSession::duration() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
}

std::string DosboxSession::file(const std::string& dos_name) const {
    return read_file(drive_ / dos_name);
}

std::string DosboxSession::log() const {
    return read_file(drive_.string() + ".log");
}

}  // namespace bklink::dostest
