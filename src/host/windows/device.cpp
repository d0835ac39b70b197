// The direct road's open on Windows (output.cpp): a name under which the
// look found no file on a disk, a device (NUL, CON) or a pipe, opened to
// be written where it is.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <cerrno>
#include <cstddef>
#include <cwctype>

namespace host::windows {

namespace {

// Whether `path`, a system path, names a pipe of the system's own
// (\\.\pipe\NAME or \\?\pipe\NAME, in any letter case).
bool names_a_pipe(const std::wstring& path)
{
    if (path.size() < 9 || path[0] != L'\\' || path[1] != L'\\' || (path[2] != L'.' && path[2] != L'?') ||
        path[3] != L'\\')
        return false;
    const wchar_t* const pipe = L"pipe\\";
    for (std::size_t i = 0; i < 5; ++i)
        if (std::towlower(path[4 + i]) != pipe[i])
            return false;
    return true;
}

}  // namespace

int open_device(output_file& out, const std::string& name, const std::wstring& path, DWORD look_error)
{
    // Opened now for the writing it gets; a name that took no look is
    // tried so too.
    const HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return errno_of(look_error != 0 ? look_error : GetLastError());
    if (GetFileType(device) == FILE_TYPE_DISK) {
        // The name became a file between the two opens.
        CloseHandle(device);
        return look_error != 0 ? errno_of(look_error) : EAGAIN;
    }
    // A pipe by a name that is no named pipe's (\\.\pipe\...) is a FIFO of
    // wine's Unix side, which wine opens for reading as well as writing: it
    // takes a small conversion with no reader at all, and the line would
    // say "created" of bytes nobody read.
    if (GetFileType(device) == FILE_TYPE_PIPE && !names_a_pipe(path)) {
        CloseHandle(device);
        return ENXIO;
    }
    out.road = output_road::direct;
    out.written = name;
    out.stream = stream_of(device, true);
    if (out.stream == nullptr)
        return errno != 0 ? errno : EIO;
    held h;
    writing_device();
    return 0;
}

}  // namespace host::windows
