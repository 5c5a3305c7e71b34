// Which port stands for each base: the names BKLINK_COM1 and BKLINK_COM2
// give, the platform's own COM1 and COM2, `ioport`, and each port opened
// once.
#include "ports.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bklink {
namespace {

// Tests give ConfiguredPorts a scripted environment and openers that log what they are asked for,
// then compare the log, the returned pointers and the PortProblem with what is expected.
// Platform::ports() ties these together with lambdas that hold the Platform itself, so a Platform
// must outlive the ports made from it. The UARTs handed out do nothing, since the choice of device
// is what matters here.
class StandIn : public Uart {
  public:
    std::uint8_t read(int /*offset*/) override { return 0; }
    void write(int /*offset*/, std::uint8_t /*value*/) override {}
};

// A platform whose openers note what they were asked for.
struct Platform {
    std::map<std::string, std::string> env;
    // The opener reads this at the moment of the open, so a test can clear it halfway and the same
    // ports object then succeeds.
    std::set<std::string> refused;  // devices that throw PortError(busy)
    bool has_ioport = true;
    std::vector<std::string> opened;  // the device, or "ioport BASE", in order

    ConfiguredPorts ports() {
        PortBackends backends{{"/dev/ttyS0", "/dev/ttyS1"},
                              [this](const std::string& device) -> std::unique_ptr<Uart> {
                                  // The request is logged before the refusal is decided, so a
                                  // refused attempt shows in `opened` too. The retry test relies
                                  // on this to see /dev/ttyS1 twice.
                                  opened.push_back(device);
                                  if (refused.count(device) != 0) {
                                      throw PortError(PortFault::busy, device);
                                  }
                                  return std::make_unique<StandIn>();
                              },
                              nullptr};
        // This flag is read once, here, so it must be set before ports() is called. When it is
        // false, open_ioport stays null, which stands for a build without port I/O.
        if (has_ioport) {
            backends.open_ioport = [this](int base,
                                          const std::string& device) -> std::unique_ptr<Uart> {
                // The base is logged in decimal, so 0x3F8 appears as "ioport 1016".
                opened.push_back(device + " " + std::to_string(base));
                return std::make_unique<StandIn>();
            };
        }
        return ConfiguredPorts(std::move(backends), [this](const char* name) -> const char* {
            auto v = env.find(name);
            // A name that is not set gives null, while one set to nothing gives an empty string;
            // the cases cover both. The pointer leads into `env`, so it is good until that entry
            // changes.
            return v == env.end() ? nullptr : v->second.c_str();
        });
    }
};

struct ChoiceCase {
    const char* what;
    std::map<std::string, std::string> env;
    int base;
    std::string opened;
};

TEST(ConfiguredPorts, EachBaseOpensWhatTheEnvironmentNamesOrThePlatformsOwn) {
    const ChoiceCase cases[] = {
        {"COM1, nothing named", {}, COM1_BASE, "/dev/ttyS0"},
        {"COM2, nothing named", {}, COM2_BASE, "/dev/ttyS1"},
        {"COM1, named empty", {{"BKLINK_COM1", ""}}, COM1_BASE, "/dev/ttyS0"},
        {"COM1, named", {{"BKLINK_COM1", "/dev/ttyUSB0"}}, COM1_BASE, "/dev/ttyUSB0"},
        {"COM2, named", {{"BKLINK_COM2", "COM5"}}, COM2_BASE, "COM5"},
        {"COM2, only COM1 named", {{"BKLINK_COM1", "/dev/ttyUSB0"}}, COM2_BASE, "/dev/ttyS1"},
        {"another base is COM1", {{"BKLINK_COM1", "/dev/ttyUSB0"}}, 0x3E8, "/dev/ttyUSB0"},
        {"COM2, ioport", {{"BKLINK_COM2", "ioport"}}, COM2_BASE, "ioport 760"},
        {"another base, ioport", {{"BKLINK_COM1", "ioport"}}, 0x2E8, "ioport 1016"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Platform platform;
        platform.env = c.env;
        ConfiguredPorts ports = platform.ports();
        PortProblem problem;
        EXPECT_NE(ports.open(c.base, problem), nullptr);
        // The whole log is compared, so an extra open fails the case as surely as a wrong device.
        EXPECT_EQ(platform.opened, std::vector<std::string>{c.opened});
    }
}

// A backend's refusal becomes the problem of open(), nothing thrown past it.
TEST(ConfiguredPorts, APortOpensOnceAndARefusedOneIsTriedAgain) {
    Platform platform;
    platform.refused = {"/dev/ttyS1"};
    ConfiguredPorts ports = platform.ports();
    PortProblem problem;
    Uart* com1 = ports.open(COM1_BASE, problem);
    ASSERT_NE(com1, nullptr);
    // The same pointer must come back with no new request; the log compared at the end holds
    // /dev/ttyS0 once.
    EXPECT_EQ(ports.open(COM1_BASE, problem), com1);
    EXPECT_EQ(ports.open(COM2_BASE, problem), nullptr);
    EXPECT_EQ(problem.fault, PortFault::busy);
    EXPECT_EQ(problem.device, "/dev/ttyS1");
    platform.refused.clear();
    Uart* com2 = ports.open(COM2_BASE, problem);
    EXPECT_NE(com2, nullptr);
    EXPECT_NE(com2, com1);
    EXPECT_EQ(platform.opened,
              (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS1"}));
}

TEST(ConfiguredPorts, IoportIsRefusedWhereTheBuildHasNone) {
    Platform platform;
    platform.has_ioport = false;
    platform.env = {{"BKLINK_COM1", "ioport"}};
    ConfiguredPorts ports = platform.ports();
    PortProblem problem;
    EXPECT_EQ(ports.open(COM1_BASE, problem), nullptr);
    EXPECT_EQ(problem.fault, PortFault::no_ioport);
    EXPECT_EQ(problem.device, "ioport");
    // The refusal has to come before either opener is called, not from one of them.
    EXPECT_TRUE(platform.opened.empty());
}

}  // namespace
}  // namespace bklink
