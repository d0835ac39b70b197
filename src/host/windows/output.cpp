// The output on Windows, and interruption.
//
// A regular output is written to a temporary file beside it, and renamed
// over its name (MoveFileExW, replacing what is there) once complete and
// closed. From its creation until just before that rename the temporary is
// marked for deletion, so whatever ends the process in between, even
// TerminateProcess, the system removes it as the last handle closes: an
// incomplete output is never left behind. A device (NUL, CON, a pipe) is
// written where it is.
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

#include <cerrno>
#include <string>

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

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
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

// A new file beside `target`, for writing and for marking for deletion,
// with the attributes of the file it replaces.
HANDLE create_temporary(const std::string& target, DWORD attributes, std::string& name)
{
    const std::string dir = directory_part(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = dir + "covox2svx-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(attempt) + ".tmp";
        const HANDLE handle =
            CreateFileW(windows::system_path(name).c_str(), GENERIC_WRITE | DELETE,
                        FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return handle;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool interrupted()
{
    return interrupt_seen != 0;
}

int open_output(output_file& out, const std::string& name, const char* input_name,
                const file_identity& input)
{
    out = output_file{};
    out.target = name;
    temporary_marked = false;
    if (interrupt_seen != 0)
        return EINTR;
    // What the name leads to now. Opening it for writing, which changes
    // nothing, also asks whether this user may replace it: a read-only file,
    // or one that another program holds without letting others write, is
    // refused here.
    const HANDLE existing = CreateFileW(windows::system_path(name).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD kept_attributes = 0;
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return windows::errno_of(error);
        out.way = output_way::created;
    } else if (GetFileType(existing) != FILE_TYPE_DISK) {
        out.way = output_way::direct;
        out.written = name;
        out.stream = windows::stream_of(existing, true);
        if (out.stream == nullptr)
            return errno != 0 ? errno : EIO;
        held h;
        writing_device = true;
        return 0;
    } else {
        DWORD attributes = 0;
        const file_identity there = windows::identity_of(existing, &attributes);
        CloseHandle(existing);
        kept_attributes = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        out.way = same_file(there, input, name, input_name) ? output_way::in_place
                                                            : output_way::replaced;
    }

    const HANDLE temporary = create_temporary(name, kept_attributes, out.written);
    if (temporary == INVALID_HANDLE_VALUE)
        return windows::errno_of(GetLastError());
    // Where a file system cannot mark it, a run that is ended from outside
    // may leave it; discard_output removes it by name.
    temporary_marked = mark_for_deletion(temporary, true);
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
    if (std::fflush(out.stream) != 0)
        return errno != 0 ? errno : EIO;
    const HANDLE handle = handle_of(out.stream);
    if (out.way == output_way::in_place) {
        // A crash of the machine then leaves the old sound or the new one.
        out.step = output_step::flush;
        if (!FlushFileBuffers(handle))
            return windows::errno_of(GetLastError());
        out.step = output_step::close;
    }
    held h;
    if (interrupt_seen != 0)
        return EINTR;
    if (temporary_marked) {
        if (!mark_for_deletion(handle, false))
            return windows::errno_of(GetLastError());
        temporary_marked = false;
    }
    if (const int error = close_output_stream(out); error != 0)
        return error;
    out.step = output_step::rename;
    const DWORD flags = MOVEFILE_REPLACE_EXISTING |
                        (out.way == output_way::in_place ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(windows::system_path(out.written).c_str(),
                     windows::system_path(out.target).c_str(), flags))
        return windows::errno_of(GetLastError());
    complete = true;
    return 0;
}

int discard_output(output_file& out)
{
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    if (!out.identity.regular || out.way == output_way::direct)
        return 0;
    if (temporary_marked) {
        // Gone with its last handle.
        temporary_marked = false;
        return 0;
    }
    if (DeleteFileW(windows::system_path(out.written).c_str()))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : windows::errno_of(error);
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
