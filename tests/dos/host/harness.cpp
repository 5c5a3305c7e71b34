/*
 * Runs outside programs under a time limit and turns what they leave on disk into values a test
 * can compare. A test gives run_command the output files, reads them back with slurp or
 * read_report, and checks a report with expect_report. dos_text builds the expected console bytes.
 * The functions share no state.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "link/console.hpp"

namespace bklink::dostest {

namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> read_report(const fs::path& path) {
    std::map<std::string, std::string> report;
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". A repeated key
        // keeps its last value.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            report[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return report;
}

void expect_report(const std::map<std::string, std::string>& report,
                   const std::map<std::string, std::string>& expected, const std::string& log) {
    for (const auto& [key, value] : expected) {
        const auto it = report.find(key);
        // A missing key ends only this function, skipping the remaining keys; the calling test
        // goes on.
        ASSERT_NE(it, report.end()) << "no " << key << " in the report; " << log;
        EXPECT_EQ(it->second, value) << key;
    }
}

int run_command(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                std::chrono::seconds limit, const fs::path& folder) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // It goes when the test goes, even if the test is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = ::open("/dev/null", O_RDONLY);
        // Opened before chdir, so relative output paths start from the caller's folder, while a
        // relative argv[0] starts from `folder`.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Sharing one descriptor shares the file offset, so output and errors do not overwrite
        // each other.
        const int e = err.empty() ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            (!folder.empty() && ::chdir(folder.c_str()) != 0)) {
            ::_exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execv needs the closing null, and searches no PATH: argv[0] must be a path.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 126 means the child's setup failed, 127 that execv did; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string dos_text(std::string_view utf8) {
    std::string text;
    for (const char c : utf8_to_cp866<std::string>(utf8)) {
        if (c == '\n') {
            text += '\r';
        }
        text += c;
    }
    return text;
}

}  // namespace bklink::dostest
