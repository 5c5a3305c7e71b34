// The system's own files that the backends' checks and the port list read:
// sysfs, /proc, /dev and the lock directory.
//
// Written once against this seam, the checks run the same over the system
// and over a made-up tree: the system's calls under a root directory (a
// scratch directory in the tests, "" for the system itself), or a fake.
// This header includes no platform header.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace bklink {

class SystemTree {
  public:
    virtual ~SystemTree() = default;

    // The text of a file, whole; "" when it cannot be read.
    virtual std::string read_text(const std::string& path) = 0;
    // The names in a directory, without "." and ".."; empty when it cannot
    // be read (absent, or another user's /proc/PID/fd without the right to
    // look).
    virtual std::vector<std::string> list_dir(const std::string& path) = 0;
    // The path with every link on its way followed (realpath()); "" when it
    // leads nowhere.
    virtual std::string real_path(const std::string& path) = 0;
    // "MAJOR:MINOR" of the character device that `path` leads to (stat()
    // through links, /proc/PID/fd/N included), else "".
    virtual std::string char_device(const std::string& path) = 0;
    // Whether this process may open `path` for reading and writing
    // (access() with its real user and groups): 0 or the system's code.
    virtual int may_read_write(const std::string& path) = 0;
    // Makes the file `path` holding `text`, only where there is none yet
    // (O_EXCL): 0 or the system's code (EEXIST, EACCES, ENOENT...).
    virtual int create_new(const std::string& path, const std::string& text) = 0;
    // Removes the file `path`: 0 or the system's code.
    virtual int remove(const std::string& path) = 0;
    // This process's ID.
    virtual long own_pid() = 0;
};

// `text` without the white space (blanks, tabs, line ends) around it.
std::string trimmed(const std::string& text);

// A number as sysfs and /proc write it ("0x2F8", " 1234\n", "0"), in
// decimal, or in hex or octal with C's prefix; -1 when the text is none.
long sysfs_number(const std::string& text);

// The system's own calls, each path taken under `root` ("" for the system
// itself; a directory that holds a made-up sys/, proc/, dev/).  Paths
// returned (real_path) are the system's, with the root taken off.
std::unique_ptr<SystemTree> make_system_tree(std::string root = "");

}  // namespace bklink
