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

}  // namespace host
