// What each hosted platform's own files define, for the Host to put
// together: POSIX's console_posix.cpp and files_posix.cpp, Windows'
// console_win32.cpp and files_win32.cpp (their ports_*.cpp: ports.hpp).  Their interrupt_*.cpp
// define the note of link/interrupt.hpp, and their system_error_*.cpp what
// link/program.hpp asks of the system's errors (os_error_text(),
// os_error_cause()).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "console.hpp"
#include "files.hpp"

namespace bklink {

// Standard output as the programs use it: the encoding, buffering and line
// ends chosen from what standard output is.
class StdoutSink : public ByteSink {
  public:
    void write(const char* data, std::size_t size) override;
};
Encoding stdout_encoding();
Buffering stdout_buffering();
LineEnd stdout_line_end();

// Runs `body` on a thread of its own, to which the interruption signals
// are never delivered: the main thread's waits keep ending at once for
// them.  Throws std::system_error where no thread can be had.
std::thread start_quiet_thread(std::function<void()> body);

// Gives each closed standard stream (input, output, error) the null device,
// so that no port or file opened later takes its place: the program's text
// never goes over the line, nor the BK-0010's bytes into the name.  Called
// first of all.
void open_closed_standard_streams();

// The files of the system.
std::unique_ptr<Files> make_system_files();

// Why the C library's call on the file `name` that has just failed failed,
// from what the system noted (POSIX: errno; Windows: the system's code
// that the C library keeps beside it, _doserrno).
SystemError last_file_error(const char* name);

}  // namespace bklink
