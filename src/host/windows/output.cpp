// The output on Windows, and interruption.
//
// A regular output is written to a temporary file beside the file it ends
// up as (the one a symlink leads to, where the name is one), and renamed
// over that file's name through its own handle once complete. From its
// creation until the rename the temporary is marked for deletion, so
// whatever ends the process in between, even TerminateProcess, the system
// removes it as the last handle closes: an incomplete output is never left
// behind. A device (NUL, CON, a pipe) is written where it is.
//
// The system calls the console handler on a thread of its own, for Ctrl-C,
// Ctrl-Break, a closed console window, logoff and shutdown. It is there for
// the whole run. While the output is open and the conversion does not yet
// stand, it raises a flag that the writer sees between pieces; after the
// last three events the system ends the process once the handler returns,
// so the handler waits there for the run to end itself, with its line and
// status 1. Before the output is opened (nothing is on disk yet) and once
// the run is over, it ends the process at once with the status Ctrl-C
// gives, as the system's own handler would: not every system's ends it
// with a failure status. A lock keeps the rename and the handler's look at
// the run apart: the handler finds the conversion either standing or not
// yet. After an event, a line of the run that has not gone out within a
// second is stuck (a full pipe that nobody reads): the handler cancels the
// write, and the run ends without it.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <io.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace host {

namespace {

SRWLOCK lock = SRWLOCK_INIT;
volatile LONG interrupt_seen = 0;
// Under the lock.
bool armed = false;           // the output is open or about to be
bool complete = false;        // the conversion stands
bool late_event = false;      // an event came once it stood
bool writing_device = false;  // a device or pipe is the output
const char* line_while_writing = "";
// Whether the temporary is marked for deletion now; only the main thread
// changes it.
bool temporary_marked = false;
// The main thread, whose stuck line a handler cancels; and the line it is
// writing now, by number, or 0.
HANDLE main_thread = nullptr;
volatile LONG lines_begun = 0;
volatile LONG line_under_way = 0;

struct held {
    held() { AcquireSRWLockExclusive(&lock); }
    ~held() { ReleaseSRWLockExclusive(&lock); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
};

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    {
        held h;
        if (!armed)
            TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
        if (complete) {
            // The run's last line is about to say what is on disk; the event
            // ends the process once it is out (see disarm_interrupt).
            late_event = true;
        } else {
            interrupt_seen = 1;
            if (writing_device) {
                // A write to a device or pipe may never return: the handler
                // ends the run itself.
                windows::write_text(GetStdHandle(STD_ERROR_HANDLE), line_while_writing);
                TerminateProcess(GetCurrentProcess(), 1);
            }
        }
    }
    // After Ctrl-C and Ctrl-Break the process goes on once the handler
    // returns; after the others the system ends it, so the handler stays
    // until the run has ended itself.
    const bool stays = event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT;
    LONG watched = 0;
    DWORD waited_ms = 0;
    for (;;) {
        {
            held h;
            if (!armed && !stays)
                return TRUE;
        }
        const LONG line = line_under_way;
        if (line != watched) {
            watched = line;
            waited_ms = 0;
        } else if (line != 0 && waited_ms >= 1000) {
            CancelSynchronousIo(main_thread);
        }
        Sleep(10);
        waited_ms += 10;
    }
}

bool mark_for_deletion(HANDLE handle, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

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

// Whether the file open as `handle` is on a network share: the system gives
// a remote protocol only for such a file.
bool on_remote_volume(HANDLE handle)
{
    FILE_REMOTE_PROTOCOL_INFO info{};
    return GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &info, sizeof info) != 0;
}

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a rename waits for a name that another handle holds.
constexpr ULONGLONG rename_patience_ms = 2000;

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

// The file `handle` is open on takes the name `to`, replacing what has it:
// with the POSIX rename where the system has one (Windows 10 and later, on
// NTFS), which replaces a file that others hold open too, and with the
// plain one otherwise. 0 or the system's error.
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

bool known(const file_identity& id)
{
    return id.regular && (id.device != 0 || id.inode != 0);
}

// Whether the existing output is the input itself: by identity, or, where a
// file system gives none, by full name, ignoring letter case as Windows does.
bool same_file(const file_identity& output, const file_identity& input, const std::string& name,
               const char* input_name)
{
    if (known(output) && known(input))
        return output.device == input.device && output.inode == input.inode;
    const std::wstring a = windows::system_path(name);
    const std::wstring b = windows::system_path(input_name);
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The directory the temporary is made in, open from its creation until the
// run is over: the temporary is made, and removed where its mark has not
// removed it, by its name in it, so that only the directory's own path and
// the output's must fit the system's limit on a full name (32,767), not the
// temporary's longer one.
HANDLE temporary_directory = INVALID_HANDLE_VALUE;
std::wstring temporary_leaf;

void close_temporary_directory()
{
    if (temporary_directory != INVALID_HANDLE_VALUE)
        CloseHandle(temporary_directory);
    temporary_directory = INVALID_HANDLE_VALUE;
}

// Opens `leaf` in the temporary's directory. The system's status.
NTSTATUS open_in_directory(const std::wstring& leaf, ACCESS_MASK access, ULONG sharing,
                           ULONG disposition, ULONG options, ULONG attributes, HANDLE& handle)
{
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<wchar_t*>(leaf.c_str());
    object_name.Length = static_cast<USHORT>(leaf.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE, temporary_directory,
                               nullptr);
    IO_STATUS_BLOCK status{};
    handle = INVALID_HANDLE_VALUE;
    return NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &status,
                        nullptr, attributes, sharing, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
}

// A new file beside `target`, for writing, marking for deletion and
// renaming, with the attributes of the file it replaces; marked for
// deletion in the call after the one that creates it, the soonest the
// system lets a mark be set that can be taken off again (a file created to
// be deleted on close stays so).
HANDLE create_temporary(const std::string& target, DWORD attributes, std::string& name)
{
    const std::wstring full = windows::system_path(target);
    const std::size_t cut = full.find_last_of(L'\\');
    if (cut == std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // With its separator, which a root (\\?\C:\, a share) needs.
    const std::wstring directory = full.substr(0, cut + 1);
    close_temporary_directory();
    temporary_directory = CreateFileW(directory.c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                                      all_sharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr);
    if (temporary_directory == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    const std::string dir = directory_part(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string leaf = "covox2svx-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(attempt) + ".tmp";
        name = dir + leaf;
        temporary_leaf = windows::to_utf16(leaf);
        HANDLE handle = INVALID_HANDLE_VALUE;
        const NTSTATUS status =
            open_in_directory(temporary_leaf, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              FILE_CREATE, 0, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, handle);
        if (NT_SUCCESS(status)) {
            // Where a file system cannot mark it, a run that is ended from
            // outside may leave it; discard_output removes it by name.
            temporary_marked = mark_for_deletion(handle, true);
            return handle;
        }
        const DWORD error = RtlNtStatusToDosError(status);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            close_temporary_directory();
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    close_temporary_directory();
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// Removes the temporary by its name, where its mark did not: 0, or the
// system's error.
DWORD remove_temporary()
{
    if (temporary_directory == INVALID_HANDLE_VALUE)
        return 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Opened, not taken as gone: a mark removes it with its last handle,
    // which another program may still hold.
    const NTSTATUS status = open_in_directory(temporary_leaf, DELETE, all_sharing, FILE_OPEN,
                                              FILE_DELETE_ON_CLOSE, 0, handle);
    if (NT_SUCCESS(status)) {
        CloseHandle(handle);
        return 0;
    }
    const DWORD error = RtlNtStatusToDosError(status);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

}  // namespace

bool interrupted()
{
    return interrupt_seen != 0;
}

int open_output(output_file& out, const std::string& name, const char* input_name,
                const file_identity& input, std::uint64_t)
{
    out = output_file{};
    out.target = name;
    temporary_marked = false;
    if (interrupt_seen != 0)
        return EINTR;
    const std::wstring path = windows::system_path(name);
    // What the name leads to now, looked at with no access to its content:
    // a look that denies no other run the file (another run's handle on its
    // renamed temporary lets nobody write), and that a device takes too.
    const HANDLE existing = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, all_sharing, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD look_error = existing == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    DWORD kept_attributes = 0;
    if (existing == INVALID_HANDLE_VALUE && look_error == ERROR_FILE_NOT_FOUND) {
        out.way = output_way::created;
    } else if (existing == INVALID_HANDLE_VALUE || GetFileType(existing) != FILE_TYPE_DISK) {
        // A device or pipe, opened now for the writing it gets; one that
        // took no look is tried so too.
        if (existing != INVALID_HANDLE_VALUE)
            CloseHandle(existing);
        const HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            return windows::errno_of(look_error != 0 ? look_error : GetLastError());
        if (GetFileType(device) == FILE_TYPE_DISK) {
            // The name became a file between the two opens.
            CloseHandle(device);
            return look_error != 0 ? windows::errno_of(look_error) : EAGAIN;
        }
        // A pipe by a name that is no named pipe's (\\.\pipe\...) is a
        // FIFO of wine's Unix side, which wine opens for reading as well
        // as writing: it takes a small conversion with no reader at all,
        // and the line would say "created" of bytes nobody read.
        if (GetFileType(device) == FILE_TYPE_PIPE && !names_a_pipe(path)) {
            CloseHandle(device);
            return ENXIO;
        }
        out.way = output_way::direct;
        out.written = name;
        out.stream = windows::stream_of(device, true);
        if (out.stream == nullptr)
            return errno != 0 ? errno : EIO;
        held h;
        writing_device = true;
        return 0;
    } else {
        DWORD attributes = 0;
        const file_identity there = windows::identity_of(existing, &attributes);
        // A symlink stays a link: the file it leads to, in its own
        // directory, is what the conversion replaces.
        const std::wstring final_path = final_path_of(existing);
        CloseHandle(existing);
        if (!final_path.empty() &&
            CompareStringOrdinal(final_path.c_str(), static_cast<int>(final_path.size()),
                                 path.c_str(), static_cast<int>(path.size()), TRUE) != CSTR_EQUAL)
            out.target = windows::to_bytes(final_path);
        // What a rename over it needs, asked now rather than after the
        // work: no read-only attribute, and the right to delete it, which a
        // program that holds it without letting others delete it denies.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            return EACCES;
        const HANDLE probe = CreateFileW(windows::system_path(out.target).c_str(), DELETE,
                                         all_sharing, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            return windows::errno_of(GetLastError());
        CloseHandle(probe);
        kept_attributes = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        out.way = same_file(there, input, name, input_name) ? output_way::in_place
                                                            : output_way::replaced;
    }

    const HANDLE temporary = create_temporary(out.target, kept_attributes, out.written);
    if (temporary == INVALID_HANDLE_VALUE)
        return windows::errno_of(GetLastError());
    out.identity = windows::identity_of(temporary);
    out.identity.regular = true;
    out.stream = windows::stream_of(temporary, true);
    if (out.stream == nullptr) {
        const int error = errno != 0 ? errno : EIO;
        discard_output(out);
        return error;
    }
    return 0;
}

int commit_output(output_file& out)
{
    out.step = output_step::close;
    if (out.way == output_way::direct) {
        if (const int error = close_output_stream(out); error != 0)
            return error;
        held h;
        if (interrupt_seen != 0)
            return EINTR;
        complete = true;
        return 0;
    }
    errno = 0;
    if (std::fflush(out.stream) != 0 || std::ferror(out.stream))
        return errno != 0 ? errno : EIO;
    const HANDLE handle = handle_of(out.stream);
    if (out.way == output_way::in_place || out.way == output_way::replaced || on_remote_volume(handle)) {
        // A crash of the machine then leaves the old file or the new one:
        // NTFS logs the rename, not the data, which may not have reached
        // the disk when the rename has. On a network share with write-behind
        // caching, a full disk or a quota is told only here: before the
        // rename, not after the old file is gone.
        out.step = output_step::flush;
        if (!FlushFileBuffers(handle))
            return windows::errno_of(GetLastError());
    }
    out.step = output_step::close;
    std::vector<unsigned char> request = rename_request(windows::system_path(out.target));
    // Another run's look at the old file, or its handle on the temporary it
    // has just renamed, holds the name for an instant, and a rename cannot
    // replace a file that is open (without the POSIX rename, and under
    // wine): the rename is tried again for a while, the temporary marked in
    // between. An event ends the waiting.
    const ULONGLONG deadline = GetTickCount64() + rename_patience_ms;
    DWORD pause_ms = 1;
    for (;;) {
        {
            held h;
            if (interrupt_seen != 0)
                return EINTR;
            if (temporary_marked) {
                if (!mark_for_deletion(handle, false))
                    return windows::errno_of(GetLastError());
                temporary_marked = false;
            }
            out.step = output_step::rename;
            const DWORD error = rename_by_handle(handle, request);
            if (error == 0) {
                complete = true;
                close_temporary_directory();
                // The data went out with the flush; the close lets the name
                // go at once, for the next run that renames over it. What
                // it reports comes too late to undo the rename, and is said.
                if (out.way == output_way::in_place)
                    FlushFileBuffers(handle);
                errno = 0;
                const int closed = std::fclose(out.stream) == 0 ? 0 : errno != 0 ? errno : EIO;
                out.stream = nullptr;
                if (closed != 0) {
                    out.step = output_step::close;
                    out.left.state = left_state::conversion_stands;
                }
                return closed;
            }
            temporary_marked = mark_for_deletion(handle, true);
            if (!retried(error) || GetTickCount64() >= deadline)
                return windows::errno_of(error);
        }
        Sleep(pause_ms);
        pause_ms = std::min<DWORD>(pause_ms * 2, 32);
    }
}

void discard_output(output_file& out)
{
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    if (!out.identity.regular || out.way == output_way::direct) {
        left_after_removal(out, 0);
        return;
    }
    temporary_marked = false;
    // A name that had no file when the run began is looked at, not taken to
    // be empty, once the rename into it has failed.
    const bool name_taken = out.way == output_way::created && out.step == output_step::rename &&
                            GetFileAttributesW(windows::system_path(out.target).c_str()) !=
                                INVALID_FILE_ATTRIBUTES;
    const DWORD error = remove_temporary();
    close_temporary_directory();
    if (error == 0 && name_taken)
        out.left.state = left_state::removed_name_taken;
    else
        left_after_removal(out, error == 0 ? 0 : windows::errno_of(error));
}

namespace windows {

void line_begins()
{
    line_under_way = InterlockedIncrement(&lines_begun);
}

void line_ends()
{
    line_under_way = 0;
}

}  // namespace windows

int prepare_process()
{
    // A real handle to this thread (GetCurrentThread's means the caller's).
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    THREAD_TERMINATE, FALSE, 0);
    // Where Ctrl-C was set to be ignored when the tool started, the system
    // does not pass it to the handler, and it stays ignored. Should the
    // system take no handler, an event ends the process as it always would,
    // and the temporary, marked for deletion, still goes with it.
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return 0;
}

void arm_interrupt(const char*, const char* while_writing)
{
    held h;
    armed = true;
    interrupt_seen = 0;
    complete = false;
    late_event = false;
    writing_device = false;
    line_while_writing = while_writing;
}

void disarm_interrupt()
{
    held h;
    armed = false;
    // An event that came once the conversion stood ends the process now
    // that the success line is out, as it would have at once without it.
    if (late_event)
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

}  // namespace host
