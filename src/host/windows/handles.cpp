// What the Windows host's files do with a handle: the file it is open on,
// and a C stream over it for the driver to hold.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <fcntl.h>
#include <io.h>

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
