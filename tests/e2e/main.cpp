// The end-to-end tests run only where no serial device node is visible.
//
// Every run sets BKLINK_COM1 and BKLINK_COM2 to a pty, but a fault in the
// device mapping would fall back to /dev/ttyS0, which on a test machine may
// be its console.  So:
// - where no serial device node is visible, the tests run as they are;
// - as root, the binary runs itself again under ../shared/noserial (next to
//   the source tree, or $BKLINK_NOSERIAL), a mount namespace whose /dev has
//   no serial device;
// - otherwise every test is skipped, with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "pty_run.hpp"

namespace {

std::vector<std::string> visible_serial_nodes() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "serial"}) {
            if (name.rfind(prefix, 0) == 0) {
                found.push_back(entry.path().string());
            }
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::string skip_reason;
    const std::vector<std::string> nodes = visible_serial_nodes();
    if (!nodes.empty()) {
        const char* inside = std::getenv("NOSERIAL_INSIDE");
        const char* configured = std::getenv("BKLINK_NOSERIAL");
        const std::string noserial = configured != nullptr ? configured : BKLINK_NOSERIAL_PATH;
        if (::geteuid() == 0 && (inside == nullptr || std::strcmp(inside, "1") != 0)) {
            std::vector<char*> args = {const_cast<char*>(noserial.c_str())};
            for (int i = 0; i < argc; ++i) {
                args.push_back(argv[i]);
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            skip_reason = "cannot run " + noserial + ": " + std::strerror(errno);
        } else {
            skip_reason = "serial device nodes are visible (" + nodes.front() +
                          " ...): these tests run only where none is; as root they run "
                          "themselves under " +
                          noserial;
        }
        std::cerr << "end-to-end tests skipped: " << skip_reason << "\n";
        bklink::e2e::set_skip_reason(skip_reason);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
