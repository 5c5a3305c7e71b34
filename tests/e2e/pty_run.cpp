/*
 * Starts a program through the simulator tool in a scratch directory, observes it while it runs
 * and gathers what is left into one PtyRun. SetUp() makes the directory; run() builds the command
 * line and the pipes, forks, and polls the tool until it is reaped, calling the test's watch
 * function on each turn. That function gets a Watched, which finds the program among the tool's
 * children and answers from /proc. Output, errors and report are read back after the tool has
 * ended, and TearDown() detaches mounts before it removes the directory. The free helpers build
 * expected texts and byte images.
 */
#include "pty_run.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace bklink::e2e {

const std::string PtyTest::SENDEL = BKLINK_SENDEL_PATH;
const std::string PtyTest::RECVEL = BKLINK_RECVEL_PATH;

namespace {

const char* const BK0010SIM = BK0010SIM_PATH;

// A function-local static is built at the first call, so set_skip_reason() and SetUp() share one
// string whatever the order of static initialisation.
std::string& skip_reason() {
    static std::string reason;
    return reason;
}

// The whole file, or "" where it cannot be read.  A file under /proc/PID
// of a process that ends while it is read fails the read with ESRCH, which
// the C++ library throws from the iterator: the process is gone.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return "";
    }
}

std::filesystem::path proc(pid_t pid) {
    return std::filesystem::path("/proc") / std::to_string(pid);
}

// The fields of /proc/PID/stat after the command name (which may hold
// blanks and parentheses): the state first, then the parent's pid, ...
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string text = slurp(proc(pid) / "stat");
    // The last ')' ends the name even if the name holds one: "12 (a) b) S 7 ..." gives "S" at
    // index 0 and "7" at index 1. An index here is the field's number in proc(5) minus 3. A
    // process that is gone yields no fields.
    const std::size_t name_end = text.rfind(')');
    std::vector<std::string> fields;
    if (name_end != std::string::npos) {
        std::istringstream rest(text.substr(name_end + 1));
        for (std::string f; rest >> f;) {
            fields.push_back(f);
        }
    }
    return fields;
}

// How long a program must sleep without I/O to count as blocked.
constexpr auto BLOCKED_FOR = std::chrono::milliseconds(50);

// NAME=VALUE sets, NAME alone unsets.
void apply_env(const std::vector<std::string>& env) {
    for (const std::string& e : env) {
        // The first '=' splits, so A=B=C sets A to "B=C".
        const std::size_t eq = e.find('=');
        if (eq == std::string::npos) {
            ::unsetenv(e.c_str());
        } else {
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }
}

// A pipe whose buffer is full, its write end blocking again.  Returns the
// number of bytes it holds.
std::size_t fill_pipe(int fds[2]) {
    // Close-on-exec keeps stray copies of both ends out of the started program; the copy that
    // dup2() makes for it does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Without blocking, a write to the full pipe fails and ends the loop: a pipe of 65536 bytes
    // takes 16 chunks and refuses the 17th. The mode belongs to the open pipe, not to one
    // descriptor, so it must be reset afterwards or the program would get EAGAIN where it should
    // wait.
    const std::string chunk(4096, 'F');
    std::size_t held = 0;
    for (ssize_t n = 0; (n = ::write(fds[1], chunk.data(), chunk.size())) > 0;) {
        held += static_cast<std::size_t>(n);
    }
    ::fcntl(fds[1], F_SETFL, 0);
    return held;
}

// Whatever a pipe holds now, without waiting.
std::string drain_pipe(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[4096];
    for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

// Looks for a child of the tool whose command name matches. The kernel keeps 15 characters of that
// name, hence the cut; before its exec the child still bears another name and is passed over. A
// pid once found is kept, even after the process ends, when its /proc files read as empty.
pid_t Watched::pid() {
    if (pid_ != 0) {
        return pid_;
    }
    const std::string name = std::filesystem::path(program_).filename().string();
    const std::string parent = std::to_string(sim_);
    std::error_code ec;
    // Processes come and go under the listing: no step of it may throw.
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Entries that are not pure digits are no processes, and std::stol would throw on them.
        if (n.empty() ||
            !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        const auto p = static_cast<pid_t>(std::stol(n));
        const std::vector<std::string> f = stat_fields(p);
        std::string comm = slurp(proc(p) / "comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (f.size() > 1 && f[1] == parent && comm == name.substr(0, 15)) {
            pid_ = p;
            break;
        }
    }
    return pid_;
}

char Watched::state() {
    const std::vector<std::string> f = pid() != 0 ? stat_fields(pid_) : std::vector<std::string>{};
    return f.empty() ? 0 : f[0][0];
}

std::string Watched::sample() {
    const std::vector<std::string> f = pid() != 0 ? stat_fields(pid_) : std::vector<std::string>{};
    // Indexes 11 and 12 are used below, so 13 fields are needed. An empty result means that the
    // process is not there.
    if (f.size() < 13) {
        return "";
    }
    // utime and stime, and the bytes and calls of read() and write().
    return f[0] + " " + f[11] + " " + f[12] + " " + slurp(proc(pid_) / "io");
}

// Needs repeated calls, since it compares each sample with the one before. The first quiet sample
// starts the clock and returns false; an identical one 50 ms or more later returns true. A changed
// sample restarts the clock, and a state other than 'S' forgets the sample.
bool Watched::blocked() {
    const std::string now = sample();
    const auto t = std::chrono::steady_clock::now();
    if (now.empty() || now[0] != 'S') {
        quiet_sample_.clear();
        return false;
    }
    if (now != quiet_sample_) {
        quiet_sample_ = now;
        quiet_since_ = t;
        return false;
    }
    return t - quiet_since_ >= BLOCKED_FOR;
}

// state() must come first: it runs the search that fills pid_, which the wchan path uses.
bool Watched::polling() {
    // The kernel function it sleeps in: do_sys_poll for poll() and ppoll().
    return state() == 'S' && slurp(proc(pid_) / "wchan").find("poll") != std::string::npos;
}

bool Watched::has_open(const std::filesystem::path& path) {
    if (pid() == 0) {
        return false;
    }
    std::error_code ec;
    // The links under /proc/PID/fd hold resolved absolute paths, so the wanted path is resolved
    // too, even where its last parts do not exist yet. A relative path would be taken from the
    // test process's directory, not the program's.
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
    for (auto it = std::filesystem::directory_iterator(proc(pid_) / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A separate error code, so that a descriptor closed during the listing does not end the
        // loop.
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec) == wanted) {
            return true;
        }
    }
    return false;
}

bool Watched::reading(int fd) {
    // The call it is in: its number and arguments, in hex after the first.
    std::istringstream call(pid() != 0 ? slurp(proc(pid_) / "syscall") : "");
    long number = -1;
    std::string first;
    call >> number >> first;
    // For "0 0x3 ..." on x86-64 the number is 0, which is SYS_read, and "3" is parsed as
    // descriptor 3. A process that is not in a call shows "running": the failed extraction then
    // stores 0 as well, and the empty `first` is what rejects it.
    return state() == 'S' && number == SYS_read && first.size() > 2 &&
           std::stol(first.substr(2), nullptr, 16) == fd;
}

const std::string& Watched::console() {
    if (console_fd_ >= 0) {
        console_ += drain_pipe(console_fd_);
    }
    return console_;
}

std::string Watched::descriptor(int fd) {
    std::error_code ec;
    return pid() != 0 ? std::filesystem::read_symlink(proc(pid_) / "fd" / std::to_string(fd), ec)
                      : "";
}

void Watched::signal(int signal_number) {
    // Without this check, kill() with pid 0 would signal the test's own process group.
    if (pid() != 0) {
        ::kill(pid_, signal_number);
    }
}

std::string PtyRun::operator[](const std::string& key) const {
    const auto it = report.find(key);
    if (it == report.end()) {
        ADD_FAILURE() << "bk0010sim reported no " << key << "; its errors: " << errors;
        return "";
    }
    return it->second;
}

// The C library's own conversion (iconv, glibc's IBM866 table), not the
// programs' table: what they print is checked against another reading of
// code page 866.
std::string cp866(std::string_view utf8) {
    const iconv_t to_cp866 = ::iconv_open("CP866", "UTF-8");
    if (to_cp866 == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv has no CP866: " << std::strerror(errno);
        return "";
    }
    std::string in(utf8);
    std::string out(in.size(), '\0');  // never longer than the UTF-8
    char* from = in.data();
    std::size_t from_left = in.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    if (::iconv(to_cp866, &from, &from_left, &to, &to_left) == static_cast<std::size_t>(-1)) {
        ADD_FAILURE() << "not code page 866: " << utf8;
    }
    ::iconv_close(to_cp866);
    // `to_left` counts the unused bytes: "да" is 4 bytes in UTF-8 and 2 in code page 866, so 4 - 2
    // = 2 remain. After a failed conversion this is the part before the bad character.
    out.resize(out.size() - to_left);
    return out;
}
std::string oct(long value) {
    // Six octal digits and the final zero fit: -1 is masked to 0xFFFF and gives "177777".
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(value) & 0xFFFFU);
    return text;
}
std::string dec(long value) {
    // 65535 gives "-1"; the longest text, "-32768", takes 7 bytes with its final zero.
    char text[8];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<std::int16_t>(value)));
    return text;
}

std::string line_lost(const PtyRun& run) {
    return cp866("\nСвязь с портом COM1 (" + run["line"] + ") потеряна: ошибка ввода-вывода\n");
}

Bytes image(std::uint16_t address, const Bytes& data) {
    const auto n = static_cast<std::uint16_t>(data.size());
    Bytes b;
    b.reserve(4 + data.size());
    // Each word goes low byte first: address 512 with 3 data bytes starts 00 02 03 00. The length
    // has 16 bits, so it can state 65535 bytes at most.
    for (const unsigned word : {unsigned{address}, unsigned{n}}) {
        b.push_back(static_cast<std::uint8_t>(word & 0xFF));
        b.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes all_byte_values() {
    Bytes b;
    for (int i = 0; i < 256; ++i) {
        b.push_back(static_cast<std::uint8_t>(i));
    }
    // The loop ends with 0xFF, so the join reads FF FF 00 00 FF FF 0D 0A 55; the whole is 264
    // bytes.
    b.insert(b.end(), {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x0D, 0x0A, 0x55});
    return b;
}

void set_skip_reason(std::string reason) {
    skip_reason() = std::move(reason);
}

void PtyTest::SetUp() {
    if (!skip_reason().empty()) {
        // GTEST_SKIP returns from SetUp() at once. TearDown() still runs, with `dir_` empty and
        // nothing mounted.
        GTEST_SKIP() << skip_reason();
    }
    // mkdtemp() writes the chosen name over the X's in place, so it needs a string of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bklink-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
}

void PtyTest::TearDown() {
    // A directory that is still a mount point cannot be removed, so this comes first. It also
    // happens after a failure: the kept directory then no longer shows what was on a small disk.
    for (const std::filesystem::path& m : mounts_) {
        ::umount2(m.c_str(), MNT_DETACH);
    }
    if (!HasFailure()) {
        std::filesystem::remove_all(dir_);
    } else {
        std::cerr << "kept " << dir_ << " for a look\n";
    }
}

PtyRun PtyTest::run(const std::vector<std::string>& sim_args, const std::string& program,
                    const std::vector<std::string>& args, const RunSetup& setup) {
    // The tool's own bound on the program, and ours on the tool.
    std::vector<std::string> argv = {BK0010SIM, "--report", "report", "--timeout",
                                     std::to_string(program_timeout_s_)};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    if (!setup.redirect.empty()) {
        // The shell takes the program as $0 and its arguments as "$@". Its exec keeps the pid, so
        // the program remains the child that Watched::pid() looks for.
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + setup.redirect});
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of `argv`, which must not change from here to the exec.
    std::vector<char*> c_argv;
    for (std::string& a : argv) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);

    // In all three pairs -1 marks a pipe that was not asked for, and later steps test for it.
    int held[2] = {-1, -1};
    if (setup.held_input && ::pipe2(held, O_CLOEXEC) == 0) {
        // Small enough for the pipe: the write does not wait.
        [[maybe_unused]] const ssize_t n =
            ::write(held[1], setup.held_input->data(), setup.held_input->size());
    }
    int full[2] = {-1, -1};
    const std::size_t filler = setup.stdout_full ? fill_pipe(full) : 0;
    int piped[2] = {-1, -1};
    if (setup.stdout_pipe && ::pipe2(piped, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }

    PtyRun r;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return r;
    }
    if (pid == 0) {
        const int in = held[0] >= 0 ? held[0] : ::open("/dev/null", O_RDONLY);
        const int out = full[1] >= 0 ? full[1]
                        : piped[1] >= 0
                            ? piped[1]
                            : ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 126 means that this preparation failed, 127 that the exec did.
        if (in < 0 || out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0 ||
            ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        // Done in the child, so the test process keeps its own environment for the next run.
        apply_env(setup.env);
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    // The child has its own copies. The parent keeps the opposite ends: held[1] so that the input
    // does not end, full[0] so that a write waits instead of failing for want of a reader, and
    // piped[0] to read from.
    for (const int fd : {held[0], full[1], piped[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Watched watched(pid, program);
    watched.console_fd_ = piped[0];
    int wstatus = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(2 * program_timeout_s_);
    // With WNOHANG, 0 means still running. A tool that has ended by the first check never reaches
    // `watch`, so a test cannot count on a call.
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "bk0010sim did not end in time";
            break;
        }
        watched.console();  // a pipe that is read as it fills
        if (setup.watch) {
            setup.watch(watched);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (held[1] >= 0) {
        ::close(held[1]);
    }
    // A tool killed at the deadline gives 128 + 9 = 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (full[0] >= 0) {
        const std::string all = drain_pipe(full[0]);
        ::close(full[0]);
        // Nobody read the pipe before, so the first `filler` bytes are the filling and the rest is
        // the program's. The size check keeps substr() from throwing.
        r.console = all.size() >= filler ? all.substr(filler) : "";
    } else if (piped[0] >= 0) {
        // This last call fetches what was written after the loop's final turn.
        r.console = watched.console();
        ::close(piped[0]);
    } else {
        r.console = slurp(dir_ / "stdout");
    }
    r.errors = slurp(dir_ / "stderr");
    std::istringstream report(slurp(dir_ / "report"));
    for (std::string line; std::getline(report, line);) {
        // Splits at the first '='; a line without one is skipped, and a repeated key keeps its
        // last value. Without a report the map stays empty, and looking up a key fails the test.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            r.report[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return r;
}

// The namespace is set up at most once and its outcome remembered. Programs forked later inherit
// it and so see the disk. Making the mounts private matters because a new namespace otherwise may
// pass its mounts back to the old one; it is done after unshare() succeeds, so the system's own
// mounts are not changed.
bool PtyTest::small_disk(const std::string& name, std::size_t bytes, bool read_only) {
    if (::geteuid() != 0) {
        return false;
    }
    // Once for the whole process: a namespace whose mounts no one else sees.
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const std::filesystem::path at = dir_ / name;
    std::error_code ec;
    std::filesystem::create_directory(at, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    const unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    // `own_namespace` is tested first, so nothing is mounted where the rest of the system would
    // see it.
    if (!own_namespace ||
        ::mount("bklink-small-disk", at.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        return false;
    }
    // Recorded after success, so TearDown() detaches just what was mounted.
    mounts_.push_back(at);
    return true;
}

void PtyTest::write_file(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed ASSERT leaves this function, not the test that called it.
    ASSERT_TRUE(out.good()) << name;
}

Bytes PtyTest::read_file(const std::string& name) const {
    // A missing file reads as empty, like a file of no bytes; exists() tells the two apart.
    const std::string s = slurp(dir_ / name);
    return Bytes(s.begin(), s.end());
}

bool PtyTest::exists(const std::string& name) const {
    return std::filesystem::exists(dir_ / name);
}

}  // namespace bklink::e2e
