// The system's errors on Windows: GetLastError() values, their text and
// the causes the programs name.
#include <windows.h>

#include <string>

#include "program.hpp"

namespace bklink {

// Looks the code up in the system's message table, copies the message into `text`, trims its
// ending, and falls back to the bare number when no usable ASCII text results. Code 0 gives an
// empty string without a lookup.
const char* os_error_text(int os_error) {
    static std::string text;  // until the next call
    text.clear();
    if (os_error == 0) {
        return "";
    }
    const auto code = static_cast<DWORD>(os_error);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the buffer itself and stores its
    // address here, hence the cast of `&message`. It must be freed with LocalFree(), once the text
    // has been copied.
    char* message = nullptr;
    // English, as strerror() gives it on POSIX: the text is printed as its
    // bytes, and only ASCII is the same in every code page.
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<char*>(&message), 0, nullptr);
    if (length != 0 && message != nullptr) {
        text.assign(message, length);
    }
    if (message != nullptr) {
        ::LocalFree(message);
    }
    // The system's text ends with ".\r\n"; strerror()'s has neither.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        // "Access is denied.\r\n" loses its last three characters and becomes "Access is denied".
        text.pop_back();
    }
    // Starts false for an empty text, so a failed lookup takes the same fallback as a non-ASCII
    // message: code 5 would give "Windows error 5".
    bool ascii = !text.empty();
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test without
        // the cast.
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (!ascii) {
        text = "Windows error " + std::to_string(code);
    }
    return text.c_str();
}

Cause os_error_cause(int os_error) {
    switch (static_cast<DWORD>(os_error)) {
        case ERROR_SUCCESS:
            return Cause::none;
        case ERROR_FILE_NOT_FOUND:
            return Cause::no_file;
        // A folder on the way to the file is missing; POSIX reports ENOENT for both cases.
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return Cause::no_folder;
        case ERROR_INVALID_DRIVE:
            return Cause::no_drive;
        case ERROR_DIRECTORY:
            return Cause::not_folder;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return Cause::bad_name;
        case ERROR_FILENAME_EXCED_RANGE:
            return Cause::name_too_long;
        case ERROR_CANT_RESOLVE_FILENAME:
            return Cause::too_many_links;
        // Windows also reports this when a folder is opened as a file, so no case here gives
        // Cause::is_folder.
        case ERROR_ACCESS_DENIED:
            return Cause::permission;
        case ERROR_WRITE_PROTECT:
            return Cause::read_only;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return Cause::no_space;
        case ERROR_TOO_MANY_OPEN_FILES:
            return Cause::too_many_open;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Cause::busy;
        case ERROR_NOT_READY:
            return Cause::not_ready;
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
            return Cause::io_error;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
            return Cause::no_device;
        default:
            return Cause::other;
    }
}

}  // namespace bklink
