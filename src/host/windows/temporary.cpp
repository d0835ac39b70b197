// The temporary on Windows: made beside the file it ends up as, and marked
// for deletion, where the file system can mark it, from the call after its
// creation until the one before each try of its rename (output.cpp), so
// that whatever ends the process while it is marked, even
// TerminateProcess, the system removes it as the last handle closes. It is
// made and removed by its name relative to its directory's handle; the
// name's parts are in temporary_name.hpp.
#include "host/host.hpp"
#include "host/windows/temporary_name.hpp"
#include "host/windows/windows.hpp"

#include <winternl.h>

#include <string>

namespace host::windows {

namespace {

// Opens `leaf` in `directory`. The system's status.
NTSTATUS open_in_directory(HANDLE directory, const std::wstring& leaf, ACCESS_MASK access, ULONG sharing,
                           ULONG disposition, ULONG options, ULONG attributes, HANDLE& handle)
{
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<wchar_t*>(leaf.c_str());
    object_name.Length = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE, directory, nullptr);
    IO_STATUS_BLOCK status{};
    handle = INVALID_HANDLE_VALUE;
    return NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &status,
                        nullptr, attributes, sharing, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
}

}  // namespace

bool mark_for_deletion(HANDLE handle, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

void close_temporary_directory(temporary_file& t)
{
    if (t.directory != INVALID_HANDLE_VALUE)
        CloseHandle(t.directory);
    t.directory = INVALID_HANDLE_VALUE;
}

// Marked for deletion in the call after the one that creates it, the
// soonest the system lets a mark be set that can be taken off again (a
// file created to be deleted on close stays so).
HANDLE create_temporary(temporary_file& t, const std::string& target, DWORD attributes, std::string& name)
{
    const std::wstring full = system_path(target);
    const std::size_t cut = full.find_last_of(L'\\');
    if (cut == std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // With its separator, which a root (\\?\C:\, a share) needs.
    const std::wstring directory = full.substr(0, cut + 1);
    close_temporary_directory(t);
    t.marked = false;
    t.directory = CreateFileW(directory.c_str(), FILE_TRAVERSE | SYNCHRONIZE, all_sharing, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (t.directory == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    const std::string dir = directory_part(target);
    for (unsigned attempt = 0; attempt < temporary_attempts; ++attempt) {
        const std::string leaf = temporary_name(GetCurrentProcessId(), attempt);
        name = dir + leaf;
        t.leaf = to_utf16(leaf);
        HANDLE handle = INVALID_HANDLE_VALUE;
        const NTSTATUS status = open_in_directory(
            t.directory, t.leaf, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, 0,
            attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, handle);
        if (NT_SUCCESS(status)) {
            // Where a file system cannot mark it, a run that is ended from
            // outside may leave it; discard_output removes it by name.
            t.marked = mark_for_deletion(handle, true);
            return handle;
        }
        const DWORD error = RtlNtStatusToDosError(status);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            close_temporary_directory(t);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    close_temporary_directory(t);
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// Removes the temporary by its name, where its mark did not: 0, or the
// system's error.
DWORD remove_temporary(const temporary_file& t)
{
    if (t.directory == INVALID_HANDLE_VALUE)
        return 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Opened, not taken as gone: a mark removes it with its last handle,
    // which another program may still hold.
    const NTSTATUS status = open_in_directory(t.directory, t.leaf, DELETE, all_sharing, FILE_OPEN,
                                              FILE_DELETE_ON_CLOSE, 0, handle);
    if (NT_SUCCESS(status)) {
        CloseHandle(handle);
        return 0;
    }
    const DWORD error = RtlNtStatusToDosError(status);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

}  // namespace host::windows
