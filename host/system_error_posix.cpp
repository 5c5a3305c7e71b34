// The system's errors on POSIX systems: errno values, their text and the
// causes the programs name.
#include <cerrno>
#include <cstring>

#include "program.hpp"

namespace bklink {

const char* os_error_text(int os_error) {
    return os_error != 0 ? std::strerror(os_error) : "";
}

Cause os_error_cause(int os_error) {
    switch (os_error) {
        case 0:
            return Cause::none;
        case ENOENT:
            return Cause::no_file;
        case ENOTDIR:
            return Cause::not_folder;
        case EISDIR:
            return Cause::is_folder;
        case ENAMETOOLONG:
            return Cause::name_too_long;
        case ELOOP:
        case EMLINK:
            return Cause::too_many_links;
        case EACCES:
        case EPERM:
            return Cause::permission;
        case EROFS:
            return Cause::read_only;
        case ENOSPC:
        case EDQUOT:  // the user's share of the disk is full
            return Cause::no_space;
        case EMFILE:
        case ENFILE:
            return Cause::too_many_open;
        case EBUSY:
        case ETXTBSY:
            return Cause::busy;
        case EIO:
            return Cause::io_error;
        case ENXIO:
        case ENODEV:
            return Cause::no_device;
        default:
            return Cause::other;
    }
}

}  // namespace bklink
