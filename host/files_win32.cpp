// Files on Windows: the C library's streams, with the system's own flush
// to the disk.
//
// A read or write that waits (a named pipe) is cancelled by the console
// handler at Ctrl-C (interrupt_win32.cpp), and the stream then ends the
// run as interrupted.
#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "platform.hpp"
#include "program.hpp"
#include "stdio_files.hpp"

namespace bklink {

namespace {

// FlushFileBuffers() on a file of a disk; a device or a pipe has no disk
// behind it.
bool commit_to_disk(std::FILE* f) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return true;
    }
    return ::FlushFileBuffers(handle) != 0;
}

}  // namespace

// The C library keeps the system's own code of its last failure in
// _doserrno beside the errno it makes of it: that one tells a missing file
// (ERROR_FILE_NOT_FOUND) from a missing folder (ERROR_PATH_NOT_FOUND),
// where errno has ENOENT for both.  A folder cannot be opened as a file at
// all, and the system says only that access is denied.
SystemError last_file_error(const char* name) {
    const auto code = static_cast<int>(_doserrno);
    SystemError why{os_error_cause(code), code};
    if (why.cause == Cause::permission) {
        const DWORD attributes = ::GetFileAttributesA(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            why.cause = Cause::is_folder;
        }
    }
    return why;
}

// Windows names its folders as DOS did.
std::unique_ptr<Files> make_system_files() {
    return std::make_unique<StdioFiles>(commit_to_disk, PathSyntax::dos);
}

}  // namespace bklink
