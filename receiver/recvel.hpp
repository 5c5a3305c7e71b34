// recvel: receives one file from the BK-0010 and stores it as a program
// image file (header and data) under a name the user types.
#pragma once

#include "program.hpp"

namespace bklink {

// The whole program: the name line and the go-ahead come from the
// system's standard input.  Returns the exit status.
int recvel_main(System& sys);

}  // namespace bklink
