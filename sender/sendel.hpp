// sendel: sends one PC file to the BK-0010.
#pragma once

#include "program.hpp"

namespace bklink {

// The whole program: `argv[1]` is the file name, then at most two options
// ("/COM1", "/COM2", or a slash and a decimal baud rate).  Returns the exit
// status.
int sendel_main(int argc, const char* const argv[], System& sys);

}  // namespace bklink
