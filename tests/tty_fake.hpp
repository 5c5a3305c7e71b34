// A scripted stand-in for the tty backend's system calls: the device, its
// modem lines, its driver's answers and what the far end does while the
// backend waits.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fake_tree.hpp"
#include "tty.hpp"

namespace bklink::tty::testing {

class FakeTty : public TtySystem {
  public:
    static constexpr int FD = 7;

    FakeTty() {
        devices["/dev/ttyUSB0"] = DeviceId{true, 0xBC00};
        files.rdevs["/dev/ttyUSB0"] = "188:0";
        // The drivers a Linux system lists: ttyUSB0's is not a pty's.
        files.files["/proc/tty/drivers"] =
            "usbserial            /dev/ttyUSB   188 0-511 serial\n"
            "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
            "pty_master           /dev/ptm      128 0-1048575 pty:master\n";
        files.dirs["/proc"] = {"1", "self"};
        files.files["/proc/1/comm"] = "init\n";
    }

    // --- the script ---
    std::map<std::string, DeviceId> devices;  // what stat() finds
    std::map<std::string, int> stat_errors;
    std::string consoles;
    std::vector<DeviceId> terminals;  // of the standard streams
    bool controlling_terminal = false;
    bklink::testing::FakeTree files;  // /proc, /var/lock
    int open_error = 0;
    int terminal_error = 0;
    bool pty_master = false;
    int exclusive_error = 0;
    int raw_error = 0;
    int modem_error = 0;      // ENOTTY: a device without modem lines
    bool cts = true;          // set through set_cts() where the driver counts changes
    bool counts_cts = false;  // the driver counts CTS changes (a USB adapter's)
    int cts_count_error = 0;
    int rx_trigger_error = 0;      // ENOENT: the driver has no FIFO trigger to show
    int set_rx_trigger_error = 0;  // EACCES: not ours to set
    int rate_error = 0;
    std::function<long(long)> applied_rate = [](long asked) { return asked; };
    std::deque<std::vector<std::uint8_t>> input;  // one chunk per read()
    std::size_t output_queued = 0;                // TIOCOUTQ after any write
    int drain_error = 0;                          // what tcdrain() gives, if not done
    int gone_after_drain = 0;     // the device goes with this as tcdrain() returns 0
    int input_wait_error = 0;     // what a wait for input gives (EIO: a hang-up), if not done
    std::size_t room = SIZE_MAX;  // bytes the device still takes
    int output_wait_error = 0;    // what a wait for room gives, if not room
    int overrun_error = 0;
    std::uint64_t overruns = 0;
    bool hung_up = false;                      // read() gives end of file
    int gone_error = 0;                        // every call on the descriptor fails with it
    std::function<void()> on_wait;             // the far end, while the backend waits
    std::function<void()> on_drain;            // the device, while tcdrain() waits
    std::function<void()> after_modem_status;  // the far end, just after CTS was asked for
    int rx_trigger_bytes = 8;
    std::int64_t* clock_us = nullptr;  // a simulated clock that each wait runs on by its length

    // --- what happened ---
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<unsigned, bool>> line_changes;
    std::vector<long> rates_set;
    std::vector<std::uint8_t> sent;
    std::vector<std::int64_t> sent_at_us;  // the simulated clock as each byte went
    int input_waits = 0;
    std::vector<long> input_waits_us;
    int modem_status_calls = 0;
    std::uint64_t cts_count = 0;
    std::vector<int> rx_triggers_set;
    int output_waits = 0;
    int writes = 0;
    int drains = 0;
    int output_queue_calls = 0;
    int reads = 0;
    std::vector<long> sleeps_us;

    // CTS changes at the far end, counted by the driver.
    void set_cts(bool on) {
        if (on != cts) {
            ++cts_count;
        }
        cts = on;
    }

    int stat_device(const std::string& path, DeviceId& id) override {
        if (auto e = stat_errors.find(path); e != stat_errors.end()) {
            return e->second;
        }
        auto d = devices.find(path);
        if (d == devices.end()) {
            return ENOENT;
        }
        id = d->second;
        return 0;
    }
    std::string active_consoles() override { return consoles; }
    std::vector<DeviceId> standard_terminals() override { return terminals; }
    SystemTree& tree() override { return files; }
    bool is_controlling_terminal(int /*fd*/) override { return controlling_terminal; }
    int open(const std::string& /*path*/, int& fd) override {
        if (open_error != 0) {
            return open_error;
        }
        ++opens;
        fd = FD;
        return 0;
    }
    void close(int /*fd*/) override { ++closes; }
    int check_terminal(int /*fd*/) override { return terminal_error; }
    bool is_pty_master(int /*fd*/) override { return pty_master; }
    int take_exclusive(int /*fd*/) override { return exclusive_error; }
    void release_exclusive(int /*fd*/) override {}
    int set_raw(int /*fd*/) override { return raw_error; }
    int set_rate(int /*fd*/, long rate_bps) override {
        if (gone_error != 0 || rate_error != 0) {
            return gone_error != 0 ? gone_error : rate_error;
        }
        rates_set.push_back(rate_bps);
        return 0;
    }
    int get_rate(int /*fd*/, long& rate_bps) override {
        rate_bps = rates_set.empty() ? 9600 : applied_rate(rates_set.back());
        return gone_error;
    }
    void request_low_latency(int /*fd*/) override {}
    bool counts_cts_changes(int /*fd*/) override { return counts_cts; }
    int cts_changes(int /*fd*/, std::uint64_t& count) override {
        if (gone_error != 0 || cts_count_error != 0) {
            return gone_error != 0 ? gone_error : cts_count_error;
        }
        count = cts_count;
        return 0;
    }
    int rx_trigger(int /*fd*/, int& bytes) override {
        bytes = rx_trigger_bytes;
        return rx_trigger_error;
    }
    int set_rx_trigger(int /*fd*/, int bytes) override {
        if (set_rx_trigger_error != 0) {
            return set_rx_trigger_error;
        }
        rx_triggers_set.push_back(bytes);
        rx_trigger_bytes = bytes;
        return 0;
    }
    int modem_status(int /*fd*/, bool& cts_now) override {
        if (gone_error != 0 || modem_error != 0) {
            return gone_error != 0 ? gone_error : modem_error;
        }
        ++modem_status_calls;
        cts_now = cts;
        if (after_modem_status) {
            after_modem_status();
        }
        return 0;
    }
    int set_modem_lines(int /*fd*/, unsigned which, bool on) override {
        if (gone_error != 0) {
            return gone_error;
        }
        line_changes.emplace_back(which, on);
        return 0;
    }
    int output_queue(int /*fd*/, std::size_t& bytes) override {
        ++output_queue_calls;
        bytes = output_queued;
        return gone_error;
    }
    int drain(int /*fd*/) override {
        ++drains;
        if (on_drain) {
            on_drain();
        }
        if (gone_error != 0 || drain_error != 0) {
            return gone_error != 0 ? gone_error : drain_error;
        }
        gone_error = gone_after_drain;
        return 0;
    }
    int overrun_count(int /*fd*/, std::uint64_t& count) override {
        count = overruns;
        return gone_error != 0 ? gone_error : overrun_error;
    }
    int read(int /*fd*/, std::uint8_t* buffer, std::size_t size, std::size_t& got) override {
        ++reads;
        if (gone_error != 0) {
            return gone_error;
        }
        if (hung_up) {
            got = 0;
            return 0;
        }
        if (input.empty()) {
            return EAGAIN;
        }
        std::vector<std::uint8_t>& chunk = input.front();
        got = std::min(size, chunk.size());
        std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), buffer);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (chunk.empty()) {
            input.pop_front();
        }
        return 0;
    }
    int write(int /*fd*/, const std::uint8_t* data, std::size_t size,
              std::size_t& written) override {
        if (gone_error != 0) {
            return gone_error;
        }
        ++writes;
        written = std::min(size, room);
        room -= written;
        sent.insert(sent.end(), data, data + written);
        sent_at_us.insert(sent_at_us.end(), written, clock_us != nullptr ? *clock_us : 0);
        return 0;
    }
    int wait_input(int /*fd*/, long timeout_us, bool& ready) override {
        ++input_waits;
        input_waits_us.push_back(timeout_us);
        if (clock_us != nullptr) {
            *clock_us += timeout_us;
        }
        if (on_wait) {
            on_wait();
        }
        ready = !input.empty() || hung_up || gone_error != 0;
        return input_wait_error;
    }
    // Room once the far end has made some (on_wait); ETIMEDOUT, or
    // output_wait_error, while there is none.
    int wait_output(int /*fd*/, int /*timeout_ms*/) override {
        ++output_waits;
        if (on_wait) {
            on_wait();
        }
        if (gone_error != 0) {
            return gone_error;
        }
        if (room > 0) {
            return 0;
        }
        return output_wait_error != 0 ? output_wait_error : ETIMEDOUT;
    }
    int sleep_us(long duration_us) override {
        sleeps_us.push_back(duration_us);
        if (clock_us != nullptr) {
            *clock_us += duration_us;
        }
        if (on_wait) {
            on_wait();
        }
        return 0;
    }
};

}  // namespace bklink::tty::testing
