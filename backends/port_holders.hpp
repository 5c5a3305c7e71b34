// Who holds a serial device: a process that has it open, or one that a
// UUCP lock file names, on Linux (/proc, /var/lock), read through
// SystemTree.  A system without /proc shows no process holding anything.
#pragma once

#include <string>
#include <vector>

#include "system_tree.hpp"

namespace bklink {

// A process, by its ID and its name (/proc/PID/comm: "minicom").
struct Holder {
    long pid = 0;  // 0: nobody
    std::string program;
};

// For each of `devices` ("MAJOR:MINOR", "" for none), the first process
// that has it open, as /proc/PID/fd shows it, this one included; pid 0
// where none is seen.  As root every process can be looked at; otherwise
// only this user's own.
std::vector<Holder> holders_of(SystemTree& tree, const std::vector<std::string>& devices);

// The type of the tty driver that the character device `device`
// ("MAJOR:MINOR") belongs to, as /proc/tty/drivers lists them: "serial" for
// a serial line's (serial8250, usbserial, acm...), "pty:slave" for a
// pseudo-terminal's slave side, "console", "system"...; "" for a device
// that is no tty, or where the list cannot be read.
std::string tty_driver_type(SystemTree& tree, const std::string& device);

// The UUCP lock file that terminal programs (minicom, cu, picocom) make for
// a device while they hold it: /var/lock/LCK..NAME, NAME the device's own
// file name (ttyUSB0), holding the holder's PID in ASCII.
std::string lock_file_for(const std::string& device_path);

// The process that the lock file `lock_path` names, if it is alive and not
// this one; pid 0 when there is no such file or its process is gone (a
// stale lock).  Where /proc cannot be read, a lock names a live process of
// unknown name.
Holder lock_holder(SystemTree& tree, const std::string& lock_path);

// A UUCP lock file of this process's, made by take() and removed as it goes.
class UucpLock {
  public:
    explicit UucpLock(SystemTree& tree) : tree_(tree) {}
    ~UucpLock() { release(); }
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    // Makes `lock_path` with this process's PID, in the form the others
    // write ("%10d\n"), after a stale one has been taken away: 0, EBUSY when
    // a live process holds it (`holder` says which), or the system's code
    // where it cannot be made (no lock folder, no right to write there).
    int take(const std::string& lock_path, Holder& holder);
    // Removes the file, if this one made it.
    void release();

  private:
    SystemTree& tree_;
    std::string path_;  // "" while none is held
};

}  // namespace bklink
