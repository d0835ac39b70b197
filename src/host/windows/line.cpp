// The lines of a run on Windows. A console shows text in UTF-16, so a line
// goes there with WriteConsoleW, and every name in it shows as it is, in
// any script, whatever the console's code page. Redirected to a file or a
// pipe, a line is its bytes: UTF-8, with a Windows line end.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <io.h>

#include <algorithm>

namespace host::windows {

bool write_text(HANDLE handle, std::string_view text)
{
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = to_utf16(text);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            // Old consoles take at most 64 KiB of text in one call; a piece
            // never ends between the two halves of a character.
            std::size_t n = std::min<std::size_t>(rest.size(), 8192);
            if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF)
                --n;
            DWORD done = 0;
            if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(n), &done, nullptr) ||
                done == 0)
                return false;
            rest.remove_prefix(done);
        }
        return true;
    }
    std::string bytes;
    bytes.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        DWORD done = 0;
        if (!WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &done, nullptr) ||
            done == 0)
            return false;
        rest.remove_prefix(done);
    }
    return true;
}

}  // namespace host::windows

namespace host {

int write_line(std::FILE* stream, std::string_view line)
{
    std::fflush(stream);
    // A program started with no standard handle (from a window, say) has
    // nowhere to show the line: as on the null device, it goes nowhere.
    const intptr_t os_handle = _get_osfhandle(_fileno(stream));
    if (os_handle == -1 || os_handle == -2 || os_handle == 0)
        return 0;
    std::string text(line);
    text += '\n';
    windows::line_begins();
    const bool written = windows::write_text(reinterpret_cast<HANDLE>(os_handle), text);
    const DWORD error = GetLastError();
    windows::line_ends();
    return written ? 0 : windows::errno_of(error);
}

}  // namespace host
