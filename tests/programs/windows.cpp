// Programs run on Windows (or under wine): CreateProcessW with the standard
// handles the test asks for, and what a test does to a running one.
#include "support.hpp"

#include <io.h>
#include <windows.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// One argument as the C runtime's command-line parser gives it back.
std::string quoted(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            q.append(backslashes * 2 + 1, '\\');
        else
            q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, '\\');
    q += '"';
    return q;
}

std::wstring utf16(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        throw std::runtime_error("not UTF-8: " + utf8);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

HANDLE inheritable_file(const fs::path& path)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

running_program start_program(const std::string& binary, const std::vector<std::string>& args,
                              const fs::path& cwd, const run_options& options)
{
    running_program child;
    child.capture = std::make_unique<temp_dir>();
    // Built on Linux, the binary's path is a Unix one: wine finds it on Z:.
    std::string program = binary;
    if (!program.empty() && program[0] == '/')
        program = std::string("Z:").append(binary);

    std::string line = quoted(options.argv0.value_or(program));
    for (const auto& a : args) {
        line += ' ';
        line += quoted(a);
    }
    std::wstring wide_line = utf16(line);

    HANDLE out = inheritable_file(child.capture->path / "out");
    HANDLE err = inheritable_file(child.capture->path / "err");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = options.standard_output
                        ? reinterpret_cast<HANDLE>(_get_osfhandle(*options.standard_output))
                        : out;
    si.hStdError = err;
    if (options.console != nullptr)
        si.hStdOutput = si.hStdError = options.console;
    for (const int fd : options.closed_descriptors) {
        HANDLE* const standard[] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
        if (fd < 0 || fd > 2)
            throw std::runtime_error("only a standard handle can be closed on Windows");
        *standard[fd] = INVALID_HANDLE_VALUE;
    }
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(utf16(program).c_str(), wide_line.data(), nullptr, nullptr,
                                        TRUE, options.suspended ? CREATE_SUSPENDED : 0, nullptr,
                                        cwd.c_str(), &si, &pi);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(GetLastError()));
    child.process = pi.hProcess;
    child.thread = pi.hThread;
    return child;
}

run_result wait_program(running_program& child)
{
    WaitForSingleObject(child.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    CloseHandle(child.thread);
    CloseHandle(child.process);
    child.process = child.thread = nullptr;

    run_result r;
    r.status = static_cast<int>(code);
    const bytes o = read_file(child.capture->path / "out").value_or(bytes{});
    const bytes e = read_file(child.capture->path / "err").value_or(bytes{});
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

bool program_running(running_program& child)
{
    return WaitForSingleObject(child.process, 0) == WAIT_TIMEOUT;
}

bool open_elsewhere(const fs::path& file)
{
    // Refused while any other handle is open on it, which shares nothing
    // with a handle that would share nothing.
    const HANDLE h = CreateFileW(any_length(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

void suspend_program(running_program& child)
{
    SuspendThread(child.thread);
    // SuspendThread only asks; the thread has stopped once its context can
    // be read.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(child.thread, &context);
}

void resume_program(running_program& child)
{
    ResumeThread(child.thread);
}

bool end_program(running_program& child, unsigned status)
{
    return TerminateProcess(child.process, status) != 0;
}

bool send_console_event(running_program& child, unsigned long event, unsigned wait_ms)
{
    // The system's own way: a new thread in the process at CtrlRoutine,
    // which calls the handlers that the process registered. kernel32 lies at
    // the same address in every process.
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (routine == nullptr)
        return false;
    const HANDLE thread = CreateRemoteThread(child.process, nullptr, 0, routine,
                                             reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)),
                                             0, nullptr);
    if (thread == nullptr)
        return false;
    WaitForSingleObject(thread, wait_ms);
    CloseHandle(thread);
    return true;
}
