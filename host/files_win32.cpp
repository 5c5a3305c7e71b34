// Files on Windows: the C library's streams, with the system's own flush
// to the disk.
//
// A read or write that waits (a named pipe) is cancelled by the console
// handler at Ctrl-C (interrupt_win32.cpp), and the stream then ends the
// run as interrupted.
#include <io.h>
#include <windows.h>

#include "platform.hpp"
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

// Windows names its folders as DOS did.
std::unique_ptr<Files> make_system_files() {
    return std::make_unique<StdioFiles>(commit_to_disk, PathSyntax::dos);
}

}  // namespace bklink
