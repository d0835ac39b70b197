// The input on Windows, and what a file is. Names are opened through their
// full \\?\ path, with the wide calls: any name Windows can hold, of any
// length. The input's length and position are 64-bit, which a C stream's
// ftell is not there.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace host::windows {

file_identity identity_of(HANDLE handle, DWORD* attributes)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        return {};
    if (attributes != nullptr)
        *attributes = info.dwFileAttributes;
    const bool regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return {regular, info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::FILE* stream_of(HANDLE handle, bool writing)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                   (writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* const stream = _fdopen(fd, writing ? "wb" : "rb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

}  // namespace host::windows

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

int input_length(std::FILE* input, std::uint64_t& length)
{
    struct _stat64 st {};
    if (_fstat64(_fileno(input), &st) != 0)
        return errno != 0 ? errno : EIO;
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return not_a_regular_file;
    length = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    errno = 0;
    if (_fseeki64(input, static_cast<long long>(offset), SEEK_SET) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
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
