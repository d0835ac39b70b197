// What the Windows host's files share, by the file that holds each part.
// Names reach the tool as bytes, so that its own code is the same on every
// host: the UTF-16 of Windows as the generalised UTF-8 that also holds an
// unpaired surrogate (WTF-8), which turns every name Windows can hold into
// bytes and back without loss.
#pragma once

#include "host/host.hpp"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace host::windows {

// --- names.cpp
std::string to_bytes(std::wstring_view name);
std::wstring to_utf16(std::string_view name);

// The name as the file calls take it: the full path in the \\?\ form, which
// no length limit of MAX_PATH (260) applies to. A name in that form stays
// as it is, and a device (NUL, CON, \\.\...) in the \\.\ form that its
// full path has.
std::wstring system_path(std::string_view name);

// A Windows error as the errno value that strerror words best.
int errno_of(DWORD error);

// --- line.cpp
// Writes `text` to `handle`: as UTF-16 where it is a console, otherwise as
// its bytes with each "\n" as "\r\n", the line end of a Windows text file.
// Nothing of the C library's but the heap, so that the console handler's
// thread can use it while the main thread is inside the library. True when
// all of it went.
bool write_text(HANDLE handle, std::string_view text);

// --- handles.cpp
// The volume's serial number and the file's index identify a file as device
// and inode do on POSIX: whatever name, short 8.3 name or hard link leads
// to it. A device or pipe, and a file that the system tells nothing of, are
// not regular, with both 0; a file system that numbers no files gives 0 for
// both. `attributes`, where given, gets the file's.
file_identity identity_of(HANDLE handle, DWORD* attributes = nullptr);

// A C stream over `handle`, which it then owns. Null, with the handle
// closed, on failure.
std::FILE* stream_of(HANDLE handle, bool writing);

// --- device.cpp
// The direct road's open, for open_output (output.cpp): `name`, whose
// system path is `path`, opened for writing where it is, as a device or
// pipe. `look_error`: why the look at the name found nothing, or 0 where
// it found a device or pipe. 0 or an errno value.
int open_device(output_file& out, const std::string& name, const std::wstring& path, DWORD look_error);

// --- interrupt.cpp: what the console handler shares with the run. The lock
// keeps the run's changes on disk and the handler's look at the run apart.
void lock_run();
void unlock_run();
struct held {
    held() { lock_run(); }
    ~held() { unlock_run(); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
};
bool event_seen();
// Under the lock: the output is a device or pipe, whose write may never
// return, so that the handler ends the run itself.
void writing_device();
// Under the lock: the conversion stands, and an event waits for its line.
void conversion_stands();
// Around each line the run writes, so that a console event can cut short
// one that cannot go out (a full pipe that nobody reads), as a signal cuts
// such a write short on POSIX.
void line_begins();
void line_ends();
// The handler, which prepare_process (process.cpp) installs, and the
// thread whose stuck line it cancels: a real handle to the main thread,
// which prepare_process makes.
BOOL WINAPI on_console_event(DWORD event);
extern HANDLE main_thread;

// --- temporary.cpp
constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One run's temporary, which output.cpp holds and passes. The directory it
// is made in stays open from its creation until the run is over: the
// temporary is made, and removed where its mark has not removed it, by its
// name in it (`leaf`), so that only the directory's own path and the
// output's must fit the system's limit on a full name (32,767), not the
// temporary's, which may be longer. `marked`: whether it is marked for
// deletion now (only the main thread changes it).
struct temporary_file {
    HANDLE directory = INVALID_HANDLE_VALUE;
    std::wstring leaf;
    bool marked = false;
};
bool mark_for_deletion(HANDLE handle, bool marked);
// A new file beside `target`, for writing, marking for deletion and
// renaming, with the attributes of the file it replaces, marked where the
// file system can mark it. `name` gets its name.
HANDLE create_temporary(temporary_file& t, const std::string& target, DWORD attributes, std::string& name);
// Removes the temporary by its name, where its mark did not: 0, or the
// system's error.
DWORD remove_temporary(const temporary_file& t);
void close_temporary_directory(temporary_file& t);

// --- turns.cpp
// Waits for this run's turn at the name `target` in the temporary's
// directory, held from now until the process ends: false where a console
// event came first, true at once where no turn can be had.
bool take_turn(const temporary_file& t, std::wstring_view target);

// --- rename.cpp
std::wstring final_path_of(HANDLE handle);
bool retried(DWORD error);
std::vector<unsigned char> rename_request(const std::wstring& to);
DWORD rename_by_handle(HANDLE handle, std::vector<unsigned char>& buffer);

}  // namespace host::windows
