#include "pty_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "link/console.hpp"

namespace bklink::e2e {

const std::string PtyTest::SENDEL = BKLINK_SENDEL_PATH;
const std::string PtyTest::RECVEL = BKLINK_RECVEL_PATH;

namespace {

const char* const BK0010SIM = BK0010SIM_PATH;

std::string& skip_reason() {
    static std::string reason;
    return reason;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string PtyRun::operator[](const std::string& key) const {
    const auto it = report.find(key);
    if (it == report.end()) {
        ADD_FAILURE() << "bk0010sim reported no " << key << "; its errors: " << errors;
        return "";
    }
    return it->second;
}

std::string cp866(std::string_view utf8) {
    return utf8_to_cp866(utf8);
}
std::string oct(long value) {
    return octal16(value);
}
std::string dec(long value) {
    return decimal16(value);
}

std::string line_lost(const PtyRun& run) {
    return cp866("\nСвязь с портом COM1 (" + run["line"] + ") потеряна: ") + std::strerror(EIO) +
           "\n";
}

Bytes image(std::uint16_t address, const Bytes& data) {
    const auto n = static_cast<std::uint16_t>(data.size());
    Bytes b;
    b.reserve(4 + data.size());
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
    b.insert(b.end(), {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x0D, 0x0A, 0x55});
    return b;
}

void set_skip_reason(std::string reason) {
    skip_reason() = std::move(reason);
}

void PtyTest::SetUp() {
    if (!skip_reason().empty()) {
        GTEST_SKIP() << skip_reason();
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "bklink-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
}

void PtyTest::TearDown() {
    if (!HasFailure()) {
        std::filesystem::remove_all(dir_);
    } else {
        std::cerr << "kept " << dir_ << " for a look\n";
    }
}

PtyRun PtyTest::run(const std::vector<std::string>& sim_args, const std::string& program,
                    const std::vector<std::string>& args) {
    // The tool's own bound on the program, and ours on the tool.
    std::vector<std::string> argv = {BK0010SIM, "--report", "report", "--timeout",
                                     std::to_string(program_timeout_s_)};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);

    PtyRun r;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return r;
    }
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0 ||
            ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(2 * program_timeout_s_);
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "bk0010sim did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.console = slurp(dir_ / "stdout");
    r.errors = slurp(dir_ / "stderr");
    std::istringstream report(slurp(dir_ / "report"));
    for (std::string line; std::getline(report, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            r.report[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return r;
}

void PtyTest::write_file(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
}

Bytes PtyTest::read_file(const std::string& name) const {
    const std::string s = slurp(dir_ / name);
    return Bytes(s.begin(), s.end());
}

bool PtyTest::exists(const std::string& name) const {
    return std::filesystem::exists(dir_ / name);
}

}  // namespace bklink::e2e
