// The input on Windows: its open, what a file is, and the names refused
// before anything is opened. Names are opened through their full \\?\ path, with
// the wide calls: any name Windows can hold, of any length.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <io.h>

#include <cerrno>

namespace host {

std::FILE* open_input(const char* name)
{
    // Others may go on reading, writing, renaming or removing it: a run
    // that reads the file stands in nobody's way.
    const HANDLE handle =
        CreateFileW(windows::system_path(name).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = windows::errno_of(GetLastError());
        return nullptr;
    }
    return windows::stream_of(handle, false);
}

file_identity identify(std::FILE* stream)
{
    return windows::identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

// Where `path` holds a ':' that is not a drive's (as in C:), its offset; npos
// where it holds none. Such a name is a stream of a file (NTFS's alternate
// data streams): the output beside it would be another stream of the same
// file, which no temporary can be renamed to.
std::size_t stream_colon(std::string_view path)
{
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::size_t drive = 0;
    // \\?\C:, \\.\C: and \??\C: (the system's own form) have their drive
    // after the prefix.
    if (path.size() >= 4 && separator(path[0]) && separator(path[3]) &&
        ((separator(path[1]) && (path[2] == '?' || path[2] == '.')) || (path[1] == '?' && path[2] == '?')))
        drive = 4;
    const std::size_t from = path.size() >= drive + 2 && letter(path[drive]) && path[drive + 1] == ':'
                                 ? drive + 2
                                 : 0;
    return path.find(':', from);
}

// Why `name` is refused as an input before it is opened, in the host's
// words: null where it is not.
const char* input_refusal(std::string_view name)
{
    return stream_colon(name) != std::string_view::npos
               ? "a ':' other than a drive's names a stream of a file, which is not converted"
               : nullptr;
}

}  // namespace host
