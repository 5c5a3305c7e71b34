// What both programs share around their main sequence: the exit statuses,
// the system they run on, and the messages for a port that cannot be had,
// a line that went away and an interruption.
#pragma once

#include <cstddef>
#include <string_view>

#include "console.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "line.hpp"
#include "tick_clock.hpp"
#include "uart.hpp"

namespace bklink {

// Exit statuses, one table for both programs.
constexpr int EXIT_DONE = 0;            // done
constexpr int EXIT_USAGE = 1;           // command line or file name refused
constexpr int EXIT_PORT = 2;            // serial port unavailable
constexpr int EXIT_FILE = 3;            // file cannot be opened, read, written, closed or sent
constexpr int EXIT_LINE = 4;            // synchronisation failed, line error, line lost
constexpr int EXIT_UNSENT = 5;          // some bytes could not be sent in time
constexpr int EXIT_CLOSE_FAILED = 255;  // sendel's final close failed
constexpr int EXIT_SIGNAL_BASE = 128;   // interrupted: 128 + the signal's number

// What a program's sequence returns when the line stopped it: never an exit
// status, run_guarded() puts the stop's in its place.
constexpr int EXIT_STOPPED = -1;

// The longest file name the programs take: 12 characters.
constexpr std::size_t NAME_MAX_CHARS = 12;
// The most bytes that such a name takes: 4 a character, the longest that a
// UTF-8 character is (and any other locale's that is in use).
constexpr std::size_t NAME_MAX_BYTES = NAME_MAX_CHARS * 4;
// The longest extension sendel takes: the dot and three more.
constexpr std::size_t EXT_MAX_CHARS = 4;

// The number of characters in `name` as the locale's character type
// (LC_CTYPE) spells them, which is what the user counts: in UTF-8
// "ПРИВЕТ.BIN" is 10.  A byte that is not part of a valid character counts
// as one.
std::size_t name_characters(std::string_view name);

// Where the file's own name begins in `path`: past its last folder
// separator ('/', and in the DOS syntax a backslash too), or past a drive
// ("A:GAME.PBK") in the DOS syntax; 0 when the path names no folder.
std::size_t own_name_start(std::string_view path, PathSyntax syntax);

// Everything a program run touches outside itself.
struct System {
    Ports& ports;
    TickClock& clock;
    Console& out;
    Files& files;
    Input& in;  // standard input: recvel's name line and go-ahead
    Interruption& interruption;
};

// The exit status of a run on `line` whose sequence returned `status`: that
// status, unless it is EXIT_STOPPED.  Then the line has stopped the run: an
// interruption drops RTS, and the stop's message is printed, with the
// table's status: a port that could not be had or set up EXIT_PORT, a line
// that went away EXIT_LINE, an interruption "\nПрервано\n" and 128 + the
// signal's number.
int finish_run(Line& line, int status);

// Runs `body` (a program's sequence on `line`) and returns its status, as
// finish_run() has it.  The body's own objects are gone before the stop is
// reported, so a file it opened is flushed and closed by then.
template <class Body>
int run_guarded(Line& line, Body&& body) {
    return finish_run(line, body());
}

// The system's own text for one of its error codes (an errno value on
// POSIX, a GetLastError() value on Windows, a DOS error code), in English
// as the C locale gives it; "" for 0.  The text stays until the next call.
// Defined by the platform (host/system_error_*.cpp, dos/host.cpp).
const char* os_error_text(int os_error);
// The cause that one of the system's error codes stands for; Cause::other
// for a code that none stands for, Cause::none for 0.  Defined by the
// platform with os_error_text().
Cause os_error_cause(int os_error);

// `why` in words, for the end of a file's or a port's message after ": ":
// the programs' own, Russian, for a cause they name, else the system's own
// text for its code.
PrintArg reason_words(const SystemError& why);
// The same for a code of the system's own.
inline PrintArg reason_words(int os_error) {
    return reason_words(SystemError{os_error_cause(os_error), os_error});
}

// Why the open of `name` that gave `f` failed.  An empty name is refused
// by every system in words of its own (one says no such file, another no
// such folder): the programs say it is empty.
SystemError open_failure(const char* name, const OpenFile& f);

// "COM1" or "COM2" for an I/O base.
const char* com_name(int base);

// What a program says of itself when asked with --help, --version or
// --ports.
struct ProgramInfo {
    const char* name;   // "sendel"
    const char* help;   // its usage and options, ASCII, ending in "\n"; %s: `ports`
    const char* ports;  // what it says of the ports on this platform (Host's *_PORTS_HELP)
    // Lists the serial ports of the machine without opening any (Host's).
    void (*list_ports)(Console& out);
};

// --help (or -h), --version or --ports as the first argument: prints the help text
// and where the manual is, the version, or the list of the serial ports,
// and returns true; the program then ends with status 0 without touching a
// port.  Otherwise prints nothing and returns false.
bool answer_info_option(int argc, const char* const argv[], const ProgramInfo& info, Console& out);

}  // namespace bklink
