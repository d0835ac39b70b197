// The output on Windows: the steps of each road (output_road, host.hpp),
// in order, with the function and the file of each.
//
// created (no file has the name), replaced (a file has it, or the target
// of the symlink that has it) and in_place (that file is the input):
//   1. open_output, here: a console event already seen ends the run
//      (event_seen, interrupt.cpp); the name looked at; where a file has
//      it, its identity and attributes read (identity_of, handles.cpp), a
//      symlink followed to its target (final_path_of, rename.cpp), a
//      read-only target or one that another program holds without letting
//      others delete it refused, its attributes kept, and the input told
//      apart (is_the_input).
//   2. create_temporary, temporary.cpp: the temporary made beside the
//      target by its name in the directory's handle, and marked for
//      deletion where the file system can mark it (mark_for_deletion,
//      there); then open_output reads its identity (identity_of,
//      handles.cpp) and puts a stream over it (stream_of, there).
//   3. write_output, write.cpp: the header and the body through its
//      handle, in pieces, a console event looked for before each
//      (interrupted, interrupt.cpp).
//   4. commit_output, here: the stream's state checked; the data flushed
//      to the disk (FlushFileBuffers); the run's turn at the name taken
//      (take_turn, turns.cpp), a console event while it waits ending the
//      run; the rename's request made (rename_request, rename.cpp); then
//      each try, under the lock (held, windows.hpp): a console event seen
//      ends the run (event_seen, interrupt.cpp), the mark taken off
//      (mark_for_deletion, temporary.cpp) and the temporary renamed over
//      the target through its handle (rename_by_handle, rename.cpp); after
//      a try that failed, the mark put back (mark_for_deletion) and, where
//      another handle holds the name (retried, rename.cpp), the rename
//      tried again after a pause, for a while. Once it is renamed: the
//      conversion stands (conversion_stands, interrupt.cpp); the directory
//      closed (close_temporary_directory, temporary.cpp); the file flushed
//      again, for the rename, and its stream closed (close_output_stream,
//      host.hpp).
//   After a failure: discard_output, here: the stream closed; where a new
//   name's commit failed at its rename step (the turn, the tries), the
//   name looked at; the temporary removed by its name (remove_temporary,
//   temporary.cpp) and its directory closed (close_temporary_directory,
//   there).
//   The three roads differ in step 1, in the attributes step 2 makes the
//   temporary with (the old file's kept ones), and in what a failure leaves
//   (left_after_removal, host.hpp, but for a new name that another file
//   took while the rename failed).
//
// direct (a device, such as NUL or CON, or a pipe):
//   1. open_output, here, as above up to the look, and open_device,
//      device.cpp: the name opened for writing where it is, refused where
//      it has become a file on a disk since the look, or where it is a
//      FIFO of wine's Unix side (ENXIO); a stream put over it (stream_of,
//      handles.cpp); and the console handler told that a write may never
//      return (writing_device, interrupt.cpp). No room is reserved for the
//      conversion: no file on a disk is written where it is.
//   2. write_output, write.cpp.
//   3. commit_output, here: the stream's state checked and the stream
//      closed (close_output_stream, host.hpp); the conversion stands
//      unless a console event came first (event_seen, conversion_stands,
//      interrupt.cpp). Nothing is flushed to a disk.
//   After a failure: discard_output, here: the stream closed, nothing
//   removed.
//
// The temporary is marked for deletion from the call after its creation
// until the one before a rename's try, and again after a try that failed,
// so that whatever ends the process while it is marked, even
// TerminateProcess, the system removes it as its last handle closes. A run
// ended from outside leaves it only in an instant when it is not (empty
// after its creation, whole around a try), or, where the file system
// cannot mark it, at any moment; discard_output removes it where the run
// itself fails.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace host {

using windows::all_sharing;
using windows::held;

namespace {

// The temporary of the run, from open_output until the run is over.
windows::temporary_file temporary;

HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// How long a rename waits for a name that another handle holds.
constexpr ULONGLONG rename_patience_ms = 2000;

bool known(const file_identity& id)
{
    return id.regular && (id.device != 0 || id.inode != 0);
}

// Whether the file under the output's name is the input itself: by
// identity, or, where a file system gives none, by full name, ignoring
// letter case as Windows does.
bool is_the_input(const file_identity& output, const file_identity& input, const std::string& name,
                  const char* input_name)
{
    if (known(output) && known(input))
        return output.device == input.device && output.inode == input.inode;
    const std::wstring a = windows::system_path(name);
    const std::wstring b = windows::system_path(input_name);
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

int open_output(output_file& out, const std::string& name, const char* input_name,
                const file_identity& input, std::uint64_t)
{
    out = output_file{};
    out.target = name;
    temporary.marked = false;
    if (windows::event_seen())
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
        out.road = output_road::created;
    } else if (existing == INVALID_HANDLE_VALUE || GetFileType(existing) != FILE_TYPE_DISK) {
        // A device or pipe, written where it is; a name that took no look
        // is tried so too.
        if (existing != INVALID_HANDLE_VALUE)
            CloseHandle(existing);
        return windows::open_device(out, name, path, look_error);
    } else {
        DWORD attributes = 0;
        const file_identity there = windows::identity_of(existing, &attributes);
        // A symlink stays a link: the file it leads to, in its own
        // directory, is what the conversion replaces.
        const std::wstring final_path = windows::final_path_of(existing);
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
        if (probe == INVALID_HANDLE_VALUE) {
            // The commonest cause by far: a player or editor has it open.
            const DWORD error = GetLastError();
            if (error == ERROR_SHARING_VIOLATION)
                out.left = {left_state::refused, 0,
                            "another program has it open, and lets nobody replace it"};
            return windows::errno_of(error);
        }
        CloseHandle(probe);
        kept_attributes = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        out.road = is_the_input(there, input, name, input_name) ? output_road::in_place
                                                                : output_road::replaced;
    }

    const HANDLE made = windows::create_temporary(temporary, out.target, kept_attributes, out.written);
    if (made == INVALID_HANDLE_VALUE)
        return windows::errno_of(GetLastError());
    out.identity = windows::identity_of(made);
    out.identity.regular = true;
    out.stream = windows::stream_of(made, true);
    if (out.stream == nullptr) {
        const int error = errno != 0 ? errno : EIO;
        discard_output(out);
        return error;
    }
    return 0;
}

int commit_output(output_file& out)
{
    // write_output writes through the stream's handle, not the stream;
    // should the stream hold an error all the same, it is told as the
    // writes', before anything is closed.
    out.step = output_step::write;
    errno = 0;
    if (std::fflush(out.stream) != 0 || std::ferror(out.stream))
        return errno != 0 ? errno : EIO;
    out.step = output_step::close;
    if (out.road == output_road::direct) {
        if (const int error = close_output_stream(out); error != 0)
            return error;
        held h;
        if (windows::event_seen())
            return EINTR;
        windows::conversion_stands();
        return 0;
    }
    // "Created" means on the disk: the data goes there before the rename,
    // on every road that renames (all but direct). A crash of the machine
    // then leaves the old file or the new one (NTFS logs the rename, not
    // the data), and a disk that fails only as the data is written back (a
    // full thin device, a network share with write-behind caching, a full
    // disk or a quota there) tells it here, before the name is taken, not
    // after the old file is gone.
    const HANDLE handle = handle_of(out.stream);
    out.step = output_step::flush;
    if (!FlushFileBuffers(handle))
        return windows::errno_of(GetLastError());
    // Runs on one name take turns from here until their line. The
    // conversion is whole: a failure from now on, an event's among them,
    // is told of the finished output.
    out.step = output_step::rename;
    if (!windows::take_turn(temporary, windows::to_utf16(out.target)))
        return EINTR;
    std::vector<unsigned char> request = windows::rename_request(windows::system_path(out.target));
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
            if (windows::event_seen())
                return EINTR;
            if (temporary.marked) {
                if (!windows::mark_for_deletion(handle, false))
                    return windows::errno_of(GetLastError());
                temporary.marked = false;
            }
            const DWORD error = windows::rename_by_handle(handle, request);
            if (error == 0) {
                windows::conversion_stands();
                windows::close_temporary_directory(temporary);
                // The data went to the disk with the flush before the
                // rename; this one makes the rename lasting (NTFS forces
                // its log, where the rename is, with the file's metadata),
                // so that "created" means the name too. The close lets the
                // name go at once, for the next run that renames over it.
                // What either reports comes too late to undo the rename,
                // and is said.
                const int flushed = FlushFileBuffers(handle) ? 0 : windows::errno_of(GetLastError());
                const int closed = close_output_stream(out);
                if (flushed != 0 || closed != 0) {
                    out.step = flushed != 0 ? output_step::flush : output_step::close;
                    out.left.state = left_state::conversion_stands;
                }
                return flushed != 0 ? flushed : closed;
            }
            temporary.marked = windows::mark_for_deletion(handle, true);
            if (!windows::retried(error) || GetTickCount64() >= deadline)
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
    if (!out.identity.regular || out.road == output_road::direct) {
        left_after_removal(out, 0);
        return;
    }
    temporary.marked = false;
    // A name that had no file when the run began is looked at, not taken to
    // be empty, once the rename into it has failed.
    const bool name_taken = out.road == output_road::created && out.step == output_step::rename &&
                            GetFileAttributesW(windows::system_path(out.target).c_str()) !=
                                INVALID_FILE_ATTRIBUTES;
    const DWORD error = windows::remove_temporary(temporary);
    windows::close_temporary_directory(temporary);
    if (error == 0 && name_taken)
        out.left = {left_state::in_host_words, 0,
                    "; the finished output was removed, and the file now under that name is another's"};
    else
        left_after_removal(out, error == 0 ? 0 : windows::errno_of(error));
}

}  // namespace host
