// A made-up system tree for the backends' checks: files, directories and
// the character devices that paths lead to, as maps.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "system_tree.hpp"

namespace bklink::testing {

class FakeTree : public SystemTree {
  public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, std::string> rdevs;  // path: "MAJOR:MINOR"
    std::map<std::string, std::string> links;  // path: where it leads
    long pid = 4242;
    int create_error = 0;  // what making a new file gives where none is there

    // A process and the devices its descriptors 0, 1, ... are open on.
    void process(const std::string& id, const std::string& name,
                 const std::vector<std::string>& devices) {
        dirs["/proc"].push_back(id);
        files["/proc/" + id + "/comm"] = name + "\n";
        const std::string fds = "/proc/" + id + "/fd/";
        for (std::size_t fd = 0; fd < devices.size(); ++fd) {
            dirs[fds].push_back(std::to_string(fd));
            rdevs[fds + std::to_string(fd)] = devices[fd];
        }
    }

    std::string read_text(const std::string& path) override {
        const auto found = files.find(path);
        return found == files.end() ? "" : found->second;
    }
    std::vector<std::string> list_dir(const std::string& path) override {
        const auto found = dirs.find(path);
        return found == dirs.end() ? std::vector<std::string>{} : found->second;
    }
    std::string real_path(const std::string& path) override {
        const auto found = links.find(path);
        return found == links.end() ? path : found->second;
    }
    std::string char_device(const std::string& path) override {
        const auto found = rdevs.find(real_path(path));
        return found == rdevs.end() ? "" : found->second;
    }
    int may_read_write(const std::string& /*path*/) override { return 0; }
    int create_new(const std::string& path, const std::string& text) override {
        if (files.count(path) != 0) {
            return EEXIST;
        }
        if (create_error != 0) {
            return create_error;
        }
        files[path] = text;
        return 0;
    }
    int remove(const std::string& path) override { return files.erase(path) != 0 ? 0 : ENOENT; }
    long own_pid() override { return pid; }
};

}  // namespace bklink::testing
