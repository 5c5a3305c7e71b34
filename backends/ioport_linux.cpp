// The ioport backend's system access on x86 Linux: ioperm() and inb/outb,
// nanosleep(), and the system's own files for its checks.  The only file
// that includes <sys/io.h>.
#include <sys/io.h>

#include <cerrno>
#include <ctime>

#include "ioport.hpp"

namespace bklink::ioport {

namespace {

class LinuxIoSystem : public IoSystem {
  public:
    int allow_ports(unsigned first, unsigned count) override {
        return ::ioperm(first, count, 1) == 0 ? 0 : errno;
    }

    void release_ports(unsigned first, unsigned count) override { ::ioperm(first, count, 0); }

    std::uint8_t in(unsigned port) override { return ::inb(static_cast<unsigned short>(port)); }

    // outb() takes the value first and the port second, the reverse of this method's order.
    void out(unsigned port, std::uint8_t value) override {
        ::outb(value, static_cast<unsigned short>(port));
    }

    int sleep_us(long duration_us) override {
        // tv_nsec must stay below one second, hence the split: 1,500,000 us becomes 1 s and
        // 500,000,000 ns.
        const timespec duration{duration_us / 1'000'000, (duration_us % 1'000'000) * 1000};
        return ::nanosleep(&duration, nullptr) == 0 ? 0 : errno;
    }

    SystemTree& tree() override { return *tree_; }

  private:
    std::unique_ptr<SystemTree> tree_ = make_system_tree();
};

}  // namespace

std::unique_ptr<IoSystem> make_linux_io_system() {
    return std::make_unique<LinuxIoSystem>();
}

std::unique_ptr<Uart> open_system_ioport(int base, const std::string& device) {
    // The calls keep no state of their own: one set serves both ports.
    static LinuxIoSystem sys;
    // The UART keeps a reference to `sys` and uses it even in its destructor, so `sys` must
    // outlive it.
    return std::make_unique<IoportUart>(sys, base, device);
}

}  // namespace bklink::ioport
