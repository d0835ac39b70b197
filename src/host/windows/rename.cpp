// The rename of the finished temporary on Windows, through its own handle,
// over the name of the file it replaces, and the full name of the file a
// handle is open on, which is where a symlink leads.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace host::windows {

// The full name of the file `handle` is open on, every link followed;
// empty where the system cannot give it in a form with a drive or share.
std::wstring final_path_of(HANDLE handle)
{
    constexpr DWORD form = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, form);
    if (size == 0)
        return {};
    std::wstring path(size, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), size, form);
    if (length == 0 || length >= size)
        return {};
    path.resize(length);
    return path;
}

// Whether a rename that failed so may work a moment later.
bool retried(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

// What a rename through a handle takes: made before the temporary's mark
// for deletion comes off, so that the rename follows the unmarking at once
// and a process ended from outside between the two leaves it for the
// shortest time.
std::vector<unsigned char> rename_request(const std::wstring& to)
{
    const DWORD name_bytes = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                      sizeof(wchar_t));
    auto* const info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = name_bytes;
    std::memcpy(info->FileName, to.data(), name_bytes);
    return buffer;
}

// The file `handle` is open on takes the name that `buffer` (a
// rename_request) holds, replacing what has it: with the POSIX rename where
// the system has one (Windows 10 and later, on NTFS), which replaces a file
// that others hold open too, and with the plain one otherwise. 0 or the
// system's error.
DWORD rename_by_handle(HANDLE handle, std::vector<unsigned char>& buffer)
{
    constexpr auto rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    constexpr DWORD replace_if_exists = 0x1;
    constexpr DWORD posix_semantics = 0x2;
    static bool posix_rename = true;
    auto* const info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    const auto size = static_cast<DWORD>(buffer.size());
    if (posix_rename) {
        info->Flags = replace_if_exists | posix_semantics;
        if (SetFileInformationByHandle(handle, rename_ex, info, size))
            return 0;
        // Whatever else failed, the plain rename says it again.
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_LEVEL)
            posix_rename = false;
    }
    info->Flags = 0;
    info->ReplaceIfExists = TRUE;
    if (SetFileInformationByHandle(handle, FileRenameInfo, info, size))
        return 0;
    return GetLastError();
}

}  // namespace host::windows
