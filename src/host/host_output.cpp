// The output file as the host sees it: what it is, whether it is the input
// itself, the temporary file that stands in for it then, its removal after a
// failure, and the signals that must not leave half a file behind. POSIX
// hosts and Windows; stat() and its kin exist on both.
#include "host/host.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace host {

namespace {

volatile std::sig_atomic_t interrupt_seen = 0;

std::string directory_part(const std::string& path)
{
    return path.substr(0, last_component_start(path));
}

}  // namespace

bool interrupted()
{
    return interrupt_seen != 0;
}

#if defined(_WIN32)

namespace {

BOOL WINAPI on_console_event(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        interrupt_seen = 1;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

file_identity identify(std::FILE* stream)
{
    struct _stat64 st {};
    if (_fstat64(_fileno(stream), &st) != 0)
        return {};
    return {(st.st_mode & _S_IFMT) == _S_IFREG, 0, 0, static_cast<unsigned>(st.st_mode)};
}

output_plan plan_output(const std::string& output_name, const char* input_name,
                        const file_identity&)
{
    // Windows file names ignore letter case: SONG.IFF and SONG.iff are one file.
    return {output_name, _stricmp(output_name.c_str(), input_name) == 0};
}

std::FILE* create_temporary_beside(const std::string& target, const file_identity&,
                                   std::string& temporary_name)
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

int replace_file(const std::string& from, const std::string& to)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
}

void remove_incomplete_output(const char* name, const file_identity& identity)
{
    if (identity.regular)
        std::remove(name);
}

void ignore_file_size_signal() {}

void guard_output_opening()
{
    interrupt_seen = 0;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void guard_output_opened(const char*, const file_identity&, const char*) {}

void guard_output_done()
{
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

#else

namespace {

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[std::size(watched_signals)];
bool watching[std::size(watched_signals)];

// What the handler needs, all set before it can be needed.
enum : int { idle, opening, opened, finishing };
volatile std::sig_atomic_t phase = idle;
const char* volatile remove_path = nullptr;
file_identity remove_identity;
const char* volatile interrupt_message = nullptr;

// Async-signal-safe: lstat, unlink (in remove_incomplete_output), write and
// _exit only.
[[noreturn]] void remove_output_and_exit()
{
    phase = finishing;
    if (const char* path = remove_path)
        remove_incomplete_output(path, remove_identity);
    if (const char* message = interrupt_message) {
        std::size_t n = 0;
        while (message[n] != '\0')
            ++n;
        (void)!write(STDERR_FILENO, message, n);
    }
    _exit(1);
}

volatile std::sig_atomic_t caught_signal = 0;

extern "C" void on_interrupt(int sig)
{
    interrupt_seen = 1;
    caught_signal = sig;
    // While the output is being opened, the open itself may be creating the
    // file: the signal is noted, and guard_output_opened acts on it. Once a
    // replacement is in place, the run is done and guard_output_done lets the
    // signal take its own course.
    if (phase == opened)
        remove_output_and_exit();
}

// Holds the watched signals back while it lives; any that come meanwhile are
// delivered once it is gone.
struct watched_signals_held {
    sigset_t old;
    watched_signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : watched_signals)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~watched_signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    watched_signals_held(const watched_signals_held&) = delete;
    watched_signals_held& operator=(const watched_signals_held&) = delete;
};

}  // namespace

file_identity identify(std::FILE* stream)
{
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0)
        return {};
    return {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino), static_cast<unsigned>(st.st_mode)};
}

output_plan plan_output(const std::string& output_name, const char*, const file_identity& input)
{
    struct stat st {};
    if (!input.regular || stat(output_name.c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_dev) != input.device ||
        static_cast<std::uint64_t>(st.st_ino) != input.inode)
        return {output_name, false};
    // The input under its own output name. Through a symlink, the file it
    // points to is replaced, and the link stays a link.
    struct stat link {};
    if (lstat(output_name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* resolved = realpath(output_name.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return {target, true};
        }
    }
    return {output_name, true};
}

std::FILE* create_temporary_beside(const std::string& target, const file_identity& input,
                                   std::string& temporary_name)
{
    // Hidden, and named so that it is plain what left it, should the machine
    // stop before it is renamed or removed.
    std::string pattern = directory_part(target) + ".covox2svx-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return nullptr;
    temporary_name = pattern;
    // The replacement keeps the input's permissions.
    fchmod(fd, static_cast<mode_t>(input.mode & 07777));
    if (std::FILE* f = fdopen(fd, "wb"))
        return f;
    close(fd);
    unlink(pattern.c_str());
    return nullptr;
}

int replace_file(const std::string& from, const std::string& to)
{
    // Held, so that the handler never sees a rename half-known: before it,
    // the temporary is removed; after it, the conversion stands.
    const watched_signals_held held;
    const int error = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (error == 0 && phase == opened)
        phase = idle;
    return error;
}

void remove_incomplete_output(const char* name, const file_identity& identity)
{
    // Only the regular file that the name itself is, and only while it is
    // still the one that was written: a symlink, a device, or a file put there
    // by someone else in the meantime stays. The signal handler calls this
    // too, so lstat and unlink are all it may use.
    struct stat st {};
    if (!identity.regular || lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (static_cast<std::uint64_t>(st.st_dev) != identity.device ||
        static_cast<std::uint64_t>(st.st_ino) != identity.inode)
        return;
    unlink(name);
}

void ignore_file_size_signal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

void guard_output_opening()
{
    interrupt_seen = 0;
    caught_signal = 0;
    phase = opening;
    struct sigaction act {};
    act.sa_handler = on_interrupt;
    sigemptyset(&act.sa_mask);
    // No SA_RESTART: an open blocked on a FIFO returns EINTR.
    act.sa_flags = 0;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (std::size_t i = 0; i < std::size(watched_signals); ++i) {
        struct sigaction old {};
        watching[i] = false;
        if (sigaction(watched_signals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;  // nohup and friends keep their say
        if (sigaction(watched_signals[i], &act, &previous_actions[i]) == 0) {
            watching[i] = true;
            sigaddset(&unblock, watched_signals[i]);
        }
    }
    // A signal held back by whoever started us counts from now on too.
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void guard_output_opened(const char* remove, const file_identity& identity, const char* message)
{
    {
        const watched_signals_held held;
        remove_path = remove;
        remove_identity = identity;
        interrupt_message = message;
        phase = opened;
    }
    if (interrupt_seen != 0)
        remove_output_and_exit();
}

void guard_output_done()
{
    // Held while the handlers go back, so that a signal in between is not
    // lost: it takes its own course once the mask is restored.
    const watched_signals_held held;
    phase = idle;
    for (std::size_t i = 0; i < std::size(watched_signals); ++i)
        if (watching[i])
            sigaction(watched_signals[i], &previous_actions[i], nullptr);
    remove_path = nullptr;
    interrupt_message = nullptr;
    // One that came after the output was complete ends the run as it would
    // have without us, as soon as the mask is restored.
    if (caught_signal != 0)
        raise(caught_signal);
}

#endif

}  // namespace host
