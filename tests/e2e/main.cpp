// The end-to-end tests run under tools/noserial.
//
// Every run sets BKLINK_COM1 and BKLINK_COM2 to a pty, but a fault in the
// device mapping would fall back to /dev/ttyS0, which on a test machine may
// be its console.  So the binary runs itself again under the guard, which
// hides every serial device node (or, where it cannot, maps both ports to
// ptys and says so), unless it runs there already.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "pty_run.hpp"

int main(int argc, char** argv) {
    const char* inside = std::getenv("NOSERIAL_INSIDE");
    if (inside == nullptr || std::strcmp(inside, "1") != 0) {
        std::vector<char*> args = {const_cast<char*>("bash"),
                                   const_cast<char*>(BKLINK_NOSERIAL_PATH)};
        for (int i = 0; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const std::string reason =
            std::string("cannot run ") + BKLINK_NOSERIAL_PATH + ": " + std::strerror(errno);
        std::cerr << "end-to-end tests skipped: " << reason << "\n";
        bklink::e2e::set_skip_reason(reason);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
