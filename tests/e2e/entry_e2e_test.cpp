// What both programs do before any transfer: --help and --version, and the
// encoding of their messages on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pty_run.hpp"

namespace bklink::e2e {
namespace {

using EntryOnPty = PtyTest;

// --help (or -h), --version and --ports end with status 0 before the line is
// touched.  Under the guard no serial device node is there: whatever sysfs
// lists, --ports finds none that the programs can use, and says why.
TEST_F(EntryOnPty, HelpVersionAndPortsEndWithStatusZeroAndLeaveTheLineAlone) {
    struct Case {
        std::string program;
        std::string option;
        std::string begins;    // the console's first bytes
        std::string contains;  // and something further on
    };
    const std::string version = BKLINK_VERSION;
    const std::vector<Case> cases = {
        {SENDEL, "--help", "Usage: sendel FILE [/COM1 | /COM2] [/RATE]\n",
         "The manual: man sendel"},
        {SENDEL, "-h", "Usage: sendel FILE [/COM1 | /COM2] [/RATE]\n", "The manual: man sendel"},
        {SENDEL, "--version", "sendel (bklink) " + version + "\n", ""},
        {RECVEL, "--help", "Usage: recvel\n", "The manual: man recvel"},
        {RECVEL, "-h", "Usage: recvel\n", "The manual: man recvel"},
        {RECVEL, "--version", "recvel (bklink) " + version + "\n", ""},
        {SENDEL, "--ports", "", "No serial port that the programs can use was found."},
        {RECVEL, "--ports", "", "No serial port that the programs can use was found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.option);
        const PtyRun r = run({"--receive", "line.bin"}, c.program, {c.option, "/COM2"});
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.console.substr(0, c.begins.size()), c.begins);
        EXPECT_NE(r.console.find(c.contains), std::string::npos) << r.console;
        if (c.contains.empty()) {
            EXPECT_EQ(r.console, c.begins);
        }
        EXPECT_EQ(r["line_set"], "no");
        EXPECT_EQ(r["bytes"], "0");
    }
}

struct TerminalRun {
    int status = -1;
    std::string screen;  // what the terminal got, byte for byte
};

// `program args` with its standard output and error on a pty in raw mode
// (so that the bytes arrive as written), standard input from /dev/null, and
// `env` as its whole environment, in which @TERMINAL@ stands for that pty's
// name.  The program is killed after 30 s.
TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pty: " << std::strerror(errno);
        return run;
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) {
        ADD_FAILURE() << "pty slave: " << std::strerror(errno);
        ::close(master);
        return run;
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);

    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = env;
    for (std::string& e : environment) {
        if (const std::size_t at = e.find("@TERMINAL@"); at != std::string::npos) {
            e.replace(at, std::strlen("@TERMINAL@"), ::ptsname(master));
        }
    }
    std::vector<char*> envp;
    for (const std::string& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(master);
        ::close(slave);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(slave);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[512];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program << " did not end within 30 s";
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            run.screen.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;  // EIO: every slave end is closed, the program is gone
        }
    }
    ::close(master);
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    return run;
}

// On a terminal the messages are UTF-8, whatever the locale (none set at
// all, as on a fresh system or over many ssh sessions, included), unless
// its character set is code page 866.  Whether that locale is installed or
// not, its name says so.
TEST_F(EntryOnPty, TerminalGetsUtf8UnlessItsLocaleIsCodePage866) {
    const std::string message = "\nНе могу открыть файл NONE.BIN: нет такого файла\n";
    struct Case {
        std::vector<std::string> locale;
        bool cp866;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"LANG=C.UTF-8"}, false},
        {{"LC_ALL=C"}, false},
        {{"LANG=ru_RU.CP866"}, true},
        {{"LANG=C.UTF-8", "LC_CTYPE=ru_RU.IBM866"}, true},
        {{"LANG=ru_RU.CP866", "LC_ALL=C.UTF-8"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "BKLINK_COM1=/dev/pts/bklink-none",
                                        "BKLINK_COM2=/dev/pts/bklink-none"};
        std::string label = "locale:";
        for (const std::string& l : c.locale) {
            env.push_back(l);
            label += " " + l;
        }
        SCOPED_TRACE(label);
        const TerminalRun r = run_on_terminal(SENDEL, {"NONE.BIN"}, env);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.screen, c.cp866 ? cp866(message) : message);
    }
}

// BKLINK_COM1=$(tty): the program's own terminal is refused before it is
// set up, so that it stays as it was and the screen shows why.
TEST_F(EntryOnPty, TheProgramsOwnTerminalIsRefused) {
    write_file("GAME.BIN", {1, 2, 3});
    const std::filesystem::path outside = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // where the programs run
    const std::string refusal =
        "\nПорт COM1 (@TERMINAL@) - терминал самой программы, его нельзя перенастраивать\n"
        "Укажите другое устройство в переменной BKLINK_COM1\n";
    for (const std::string& program : {SENDEL, RECVEL}) {
        SCOPED_TRACE(program);
        const TerminalRun r =
            run_on_terminal(program, {"GAME.BIN"},
                            {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "BKLINK_COM1=@TERMINAL@"});
        EXPECT_EQ(r.status, 2);
        const std::size_t name = r.screen.find("/dev/pts/");
        ASSERT_NE(name, std::string::npos) << r.screen;
        std::string expected = refusal;
        expected.replace(expected.find("@TERMINAL@"), std::strlen("@TERMINAL@"),
                         r.screen.substr(name, r.screen.find(')', name) - name));
        EXPECT_EQ(r.screen, expected);
    }
    std::filesystem::current_path(outside);
}

}  // namespace
}  // namespace bklink::e2e
