// The files of a run on Windows: their length, in 64 bits (which a C
// stream's ftell does not give there), and how the output is made. The input
// is recognised as its own output by name, ignoring letter case, and
// converted through a temporary file that MoveFileEx puts in its place; any
// other output is written where it is.
// Ctrl-C and Ctrl-Break arrive on a thread of their own, where an open file
// cannot be removed: they raise a flag that the writer sees between pieces.
#include "host/host.hpp"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace host {

namespace {

volatile LONG interrupt_seen = 0;
volatile LONG complete = 0;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (complete == 0)
            interrupt_seen = 1;
        return TRUE;
    }
    return FALSE;
}

std::FILE* create_temporary_beside(const std::string& target, std::string& temporary_name)
{
    const std::string dir = directory_part(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary_name = dir + "covox2svx-" + std::to_string(_getpid()) + "-" +
                         std::to_string(attempt) + ".tmp";
        int fd = -1;
        if (_sopen_s(&fd, temporary_name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                     _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0) {
            if (std::FILE* f = _fdopen(fd, "wb"))
                return f;
            _close(fd);
            std::remove(temporary_name.c_str());
            return nullptr;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

}  // namespace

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

bool interrupted()
{
    return interrupt_seen != 0;
}

file_identity identify(std::FILE* stream)
{
    struct _stat64 st {};
    if (_fstat64(_fileno(stream), &st) != 0)
        return {};
    return {(st.st_mode & _S_IFMT) == _S_IFREG, 0, 0};
}

int open_output(output_file& out, const std::string& name, const char* input_name,
                const file_identity&)
{
    out = output_file{};
    if (interrupt_seen != 0)
        return EINTR;
    out.target = name;
    // Windows file names ignore letter case: SONG.IFF and SONG.iff are one file.
    if (_stricmp(name.c_str(), input_name) == 0) {
        out.way = output_way::in_place;
        out.stream = create_temporary_beside(name, out.written);
    } else {
        out.way = output_way::direct;
        out.written = name;
        out.stream = std::fopen(name.c_str(), "wb");
    }
    if (out.stream == nullptr)
        return errno != 0 ? errno : EIO;
    out.identity = identify(out.stream);
    return 0;
}

int commit_output(output_file& out)
{
    out.step = output_step::close;
    if (const int error = close_output_stream(out); error != 0)
        return error;
    if (interrupt_seen != 0)
        return EINTR;
    if (out.way == output_way::in_place) {
        out.step = output_step::rename;
        if (!MoveFileExA(out.written.c_str(), out.target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    }
    complete = 1;
    return 0;
}

int discard_output(output_file& out)
{
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    if (!out.identity.regular)
        return 0;
    errno = 0;
    return std::remove(out.written.c_str()) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

void arm_interrupt(const char*, const char*)
{
    interrupt_seen = 0;
    complete = 0;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void disarm_interrupt()
{
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

}  // namespace host
