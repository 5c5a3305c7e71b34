// What each hosted platform's own files define, for the Host to put
// together: POSIX's console_posix.cpp, files_posix.cpp and ports_posix.cpp
// (ports_linux_x86.cpp on x86 Linux), Windows' console_win32.cpp,
// files_win32.cpp and ports_win32.cpp.  Their interrupt_*.cpp define
// link/interrupt.hpp, and the console files os_error_text() too.
#pragma once

#include <cstddef>
#include <memory>

#include "console.hpp"
#include "files.hpp"
#include "ports.hpp"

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

// Gives each closed standard stream (input, output, error) the null device,
// so that no port or file opened later takes its place: the program's text
// never goes over the line, nor the BK-0010's bytes into the name.  Called
// first of all.
void open_closed_standard_streams();

// The files of the system.
std::unique_ptr<Files> make_system_files();

// How the system reaches its ports, for ConfiguredPorts: what stands for
// COM1 and COM2, how a device opens, and how the registers themselves do,
// where they can.
PortBackends system_port_backends();

}  // namespace bklink
