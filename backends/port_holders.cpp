/*
 * Tells who has a serial device by reading /proc and lock files through SystemTree, and keeps this
 * process's own lock file. holders_of() walks from processes to their descriptors and compares
 * "MAJOR:MINOR" text, so the path by which a process opened the device does not matter. When a
 * lock file already exists, UucpLock::take() asks lock_holder() whether it is live or stale. In a
 * Holder, pid 0 means nobody.
 */
#include "port_holders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace bklink {

namespace {

// The empty test is needed because all_of is true of an empty range.
bool all_digits(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string process_name(SystemTree& tree, long pid) {
    return trimmed(tree.read_text("/proc/" + std::to_string(pid) + "/comm"));
}

// "MAJOR:MINOR" as its two numbers; false for anything else.
bool split_device(const std::string& device, long& major_number, long& minor_number) {
    const std::size_t colon = device.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    major_number = sysfs_number(device.substr(0, colon));
    minor_number = sysfs_number(device.substr(colon + 1));
    return major_number >= 0 && minor_number >= 0;
}

}  // namespace

std::vector<Holder> holders_of(SystemTree& tree, const std::vector<std::string>& devices) {
    std::vector<Holder> found(devices.size());
    if (std::all_of(devices.begin(), devices.end(),
                    [](const std::string& d) { return d.empty(); })) {
        return found;
    }
    for (const std::string& pid : tree.list_dir("/proc")) {
        if (!all_digits(pid)) {
            continue;
        }
        const std::string fds = "/proc/" + pid + "/fd/";
        for (const std::string& fd : tree.list_dir(fds)) {
            const std::string device = tree.char_device(fds + fd);
            // An "" let through here would equal an "" entry in `devices` and give it a holder.
            if (device.empty()) {
                continue;
            }
            for (std::size_t i = 0; i < devices.size(); ++i) {
                // The first process found stays. The loop goes on after a match, since `devices`
                // may list one device twice.
                if (found[i].pid == 0 && devices[i] == device) {
                    found[i].pid = std::strtol(pid.c_str(), nullptr, 10);
                    found[i].program = process_name(tree, found[i].pid);
                }
            }
        }
    }
    return found;
}

std::string tty_driver_type(SystemTree& tree, const std::string& device) {
    long major_number = 0;
    long minor_number = 0;
    if (!split_device(device, major_number, minor_number)) {
        return "";
    }
    // Lines of "NAME /dev/PATH MAJOR MINORS TYPE", MINORS a number or a
    // range: "pty_slave /dev/pts 136 0-1048575 pty:slave".
    std::istringstream drivers(tree.read_text("/proc/tty/drivers"));
    for (std::string line; std::getline(drivers, line);) {
        std::istringstream fields(line);
        std::string name;
        std::string path;
        long driver_major = -1;
        std::string minors;
        std::string type;
        if (!(fields >> name >> path >> driver_major >> minors >> type) ||
            driver_major != major_number) {
            continue;
        }
        // Drivers can share a major, so the minor decides: for "4:64", a line with minors 1-63 is
        // passed over and one with 64-95 matches. Without a dash, substr(0, npos) takes the whole
        // field and the range is one minor.
        const std::size_t dash = minors.find('-');
        const long first = sysfs_number(minors.substr(0, dash));
        const long last = dash == std::string::npos ? first : sysfs_number(minors.substr(dash + 1));
        if (minor_number >= first && minor_number <= last) {
            return type;
        }
    }
    return "";
}

// Without a slash, rfind() gives npos, and npos + 1 wraps to 0: the whole name is kept.
std::string lock_file_for(const std::string& device_path) {
    return "/var/lock/LCK.." + device_path.substr(device_path.rfind('/') + 1);
}

Holder lock_holder(SystemTree& tree, const std::string& lock_path) {
    const std::string text = tree.read_text(lock_path);
    const long pid = sysfs_number(text);
    if (pid <= 0 || pid == tree.own_pid()) {
        return {};
    }
    // Must come before the name is looked up: without /proc each name would be empty, and take()
    // would remove live locks as stale.
    if (tree.list_dir("/proc").empty()) {
        return {pid, "?"};  // no way to tell: taken as alive
    }
    std::string name = process_name(tree, pid);
    if (name.empty()) {
        return {};  // stale: its process is gone
    }
    return {pid, std::move(name)};
}

int UucpLock::take(const std::string& lock_path, Holder& holder) {
    // path_ remembers one file only, so an earlier lock goes first, even if the new one then
    // fails.
    release();
    // The form of HDB UUCP, which minicom, cu and picocom write and read.
    std::string pid = std::to_string(tree_.own_pid());
    // PID 1234 gets six spaces in front. The size test keeps the unsigned subtraction from
    // wrapping.
    const std::string text = std::string(pid.size() < 10 ? 10 - pid.size() : 0, ' ') + pid + "\n";
    int error = tree_.create_new(lock_path, text);
    if (error == EEXIST) {
        holder = lock_holder(tree_, lock_path);
        if (holder.pid != 0) {
            return EBUSY;
        }
        // Stale, or not a lock at all: ours now, as the others do.
        tree_.remove(lock_path);
        error = tree_.create_new(lock_path, text);
        if (error == EEXIST) {  // another one was quicker
            holder = lock_holder(tree_, lock_path);
            return EBUSY;
        }
    }
    // Set on success only, so that release() leaves a file made by another process alone.
    if (error == 0) {
        path_ = lock_path;
    }
    return error;
}

void UucpLock::release() {
    if (!path_.empty()) {
        tree_.remove(path_);
        path_.clear();
    }
}

}  // namespace bklink
