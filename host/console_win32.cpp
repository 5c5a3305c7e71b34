// Standard output on Windows.
//
// Redirected to a file or a pipe, the programs write what a DOS or Windows
// C library in text mode writes: code page 866 bytes with CR LF line ends
// (the Console does both; the bytes go out through WriteFile unchanged).
// On a console the text goes through WriteConsoleW, so that Russian reads
// right whatever code page the console has.
#include <windows.h>

#include <string>

#include "platform.hpp"

namespace bklink {

namespace {

HANDLE stdout_handle() {
    return ::GetStdHandle(STD_OUTPUT_HANDLE);
}

bool stdout_is_console() {
    DWORD mode = 0;
    const HANDLE h = stdout_handle();
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The length of the well-formed UTF-8 sequence at s[0], or 0.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t size) {
    const unsigned char lead = s[0];
    std::size_t length = 0;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (length > size) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((s[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

void append_decoded(std::wstring& out, UINT code_page, const char* data, std::size_t size) {
    const int wide = ::MultiByteToWideChar(code_page, 0, data, static_cast<int>(size), nullptr, 0);
    if (wide <= 0) {
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(wide));
    ::MultiByteToWideChar(code_page, 0, data, static_cast<int>(size), &out[at], wide);
}

// The console's text for what the Console wrote: its own messages as
// UTF-8, and a file name as the user typed it, which the C library gave us
// in the ANSI code page.  A byte that is not part of a well-formed UTF-8
// sequence is such a name's and is read in that code page (Cyrillic in
// code page 1251 is never well-formed UTF-8 but for rare pairs).
std::wstring console_text(const char* data, std::size_t size) {
    std::wstring text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = i;
        while (run < size && utf8_sequence_length(bytes + run, size - run) != 0) {
            run += utf8_sequence_length(bytes + run, size - run);
        }
        append_decoded(text, CP_UTF8, data + i, run - i);
        std::size_t foreign = run;
        while (foreign < size && utf8_sequence_length(bytes + foreign, size - foreign) == 0) {
            ++foreign;
        }
        append_decoded(text, CP_ACP, data + run, foreign - run);
        i = foreign;
    }
    return text;
}

}  // namespace

void StdoutSink::write(const char* data, std::size_t size) {
    const HANDLE h = stdout_handle();
    if (h == nullptr || h == INVALID_HANDLE_VALUE || size == 0) {
        return;
    }
    if (stdout_is_console()) {
        const std::wstring text = console_text(data, size);
        const wchar_t* rest = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            DWORD written = 0;
            if (::WriteConsoleW(h, rest, static_cast<DWORD>(left), &written, nullptr) == 0 ||
                written == 0) {
                return;  // nowhere left to say anything
            }
            rest += written;
            left -= written;
        }
        return;
    }
    while (size > 0) {
        DWORD written = 0;
        if (::WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr) == 0 ||
            written == 0) {
            return;
        }
        data += written;
        size -= written;
    }
}

// On a console the UTF-8 text is turned into the console's own characters.
Encoding stdout_encoding() {
    return stdout_is_console() ? Encoding::utf8 : Encoding::cp866;
}

Buffering stdout_buffering() {
    return stdout_is_console() ? Buffering::immediate : Buffering::blocks_512;
}

// The console moves to the next line's start on "\n" by itself.
LineEnd stdout_line_end() {
    return stdout_is_console() ? LineEnd::lf : LineEnd::crlf;
}

// Windows gives handles, not the lowest free number: a port or a file never
// takes the place of a closed standard stream, which simply stays closed.
void open_closed_standard_streams() {}

}  // namespace bklink
