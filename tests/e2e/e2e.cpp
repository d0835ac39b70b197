/*
 * Sets up directories for the end-to-end tests, runs the tool in them and inspects what it leaves,
 * with one half for Windows and one for Linux. The Linux half builds on traced runs: one run lists
 * the system calls, and later runs are then interrupted at a chosen call of that list. Other
 * helpers make directories the tool cannot create files in, through permission bits or the
 * append-only flag. These change state on the disk, so the order in which directories are opened,
 * filled and closed again matters.
 */
#include "e2e.hpp"

#if defined(_WIN32)
#include "host/windows/temporary_name.hpp"

#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

std::size_t covox_header_length_of(const std::string& name)
{
    // Matches anywhere in the name, not just at its end, and ".VMF" wins over ".V8"; a name with
    // neither counts as having no header.
    return name.find(".VMF") != std::string::npos ? 128 : name.find(".V8") != std::string::npos ? 16 : 0;
}

void expect_failure_line(const run_result& r, const std::string& starts_with)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(starts_with, 0), 0u) << r.err;
    // Needed before the next check: on an empty string find gives npos, and size() - 1 wraps round
    // to the same value, so that check alone would pass.
    EXPECT_FALSE(r.err.empty());
    // The first newline has to be the last character, which makes the message exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The min keeps substr within range when the message is shorter than the line ending.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), line_end.size())), line_end);
}

#if defined(_WIN32)

std::optional<std::uint64_t> file_identity(const fs::path& p)
{
    // The \\?\ form, which takes no limit of 260 characters.
    const std::wstring extended = L"\\\\?\\";
    // Windows does not normalise a path in this form, so it has to be absolute, with backslashes,
    // before the prefix goes on; a path that has the prefix already is used as it is.
    const std::wstring name = p.native().starts_with(extended)
                                  ? p.native()
                                  : extended + fs::absolute(p).make_preferred().wstring();
    // Asks for attributes only and shares everything, so the file can be looked at while another
    // process has it open. Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, and gives
    // an empty result.
    const HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known)
        return std::nullopt;
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301. The widening comes before the
    // shift, which would otherwise push the high half out.
    return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

bool running_under_wine()
{
    // Wine's ntdll exports this function; the one in Windows does not.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool temporary_in(const fs::path& dir, std::uint64_t size)
{
    WIN32_FIND_DATAW found;
    const std::string pattern = std::string(host::windows::temporary_prefix)
                                    .append("*")
                                    .append(host::windows::temporary_suffix);
    const HANDLE find = FindFirstFileW((dir / pattern).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    // Only the first match is measured, by the size in its directory entry.
    return ((std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow) >= size;
}

bool make_full_pipe(full_pipe& pipe)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // The size of 1 is only a hint to the system, which may give a larger buffer, so the pipe has
    // to be filled by writing.
    if (!CreatePipe(&read_end, &write_end, &inherit, 1))
        return false;
    // Stored before the steps that can still fail, so the caller holds both handles even when the
    // result is false.
    pipe.read_end = read_end;
    pipe.write_end = write_end;
    // In this mode a write to a full pipe returns at once, which ends the loop below; a waiting
    // pipe would hang the test there.
    DWORD mode = PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr))
        return false;
    DWORD n = 0;
    while (WriteFile(write_end, "x", 1, &n, nullptr) && n == 1)
        ++pipe.filled;
    // Back to waiting, so that a later writer blocks on the full pipe.
    mode = PIPE_WAIT;
    return SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr) != 0;
}

#else

std::optional<std::uint64_t> file_identity(const fs::path& p)
{
    struct stat st {};
    // lstat does not follow a symlink: the identity is that of the link itself, so replacing a
    // link shows even if its target stays.
    if (lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

tree snapshot(const fs::path& dir)
{
    tree t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).generic_string();
        // The status of the entry itself, so a symlink is recorded by its text, dangling or not,
        // and not as what it points to.
        const fs::file_status st = e.symlink_status();
        if (fs::is_symlink(st)) {
            const std::string text = fs::read_symlink(e.path()).string();
            t[name] = {'l', bytes(text.begin(), text.end())};
        } else if (fs::is_regular_file(st)) {
            // A file that cannot be read is recorded like an empty one.
            t[name] = {'f', read_file(e.path()).value_or(bytes{})};
        } else {
            t[name] = {fs::is_directory(st) ? 'd' : 'o', bytes{}};
        }
    }
    return t;
}

bytes read_all(int fd)
{
    bytes got, piece(1 << 16);
    for (ssize_t k; (k = read(fd, piece.data(), piece.size())) > 0;)
        got.insert(got.end(), piece.begin(), piece.begin() + k);
    return got;
}

fifo_run start_writing_to_fifo(const fs::path& dir, const run_options& options)
{
    fifo_run f;
    if (mkfifo((dir / "BELL.iff").c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // The child has to be started first: opening a FIFO for reading blocks until some process
    // opens it for writing.
    f.child = start_program(tool, {"BELL.V8", "8000"}, dir, options);
    f.fifo = open((dir / "BELL.iff").c_str(), O_RDONLY);
    if (f.fifo < 0)
        throw std::runtime_error("cannot open the FIFO");
    f.got.resize(48);
    // A read from a FIFO may return fewer bytes than asked for, so this goes on until all 48 are
    // there; an end or an error before that throws.
    for (std::size_t n = 0; n < f.got.size();) {
        const ssize_t k = read(f.fifo, f.got.data() + n, f.got.size() - n);
        if (k <= 0)
            throw std::runtime_error("the tool wrote no header");
        n += static_cast<std::size_t>(k);
    }
    return f;
}

fs::path fresh_run_directory(const fs::path& parent, const bytes& samples)
{
    const fs::path d = parent / "run";
    // A directory left from an earlier call goes with all it holds. One still append-only would
    // refuse this, so an append_only on it has to end first.
    fs::remove_all(d);
    fs::create_directory(d);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    return d;
}

bool still_running(running_program& child)
{
    siginfo_t info {};
    // WNOWAIT leaves an ended child to be waited for again, and WNOHANG returns 0 with si_pid 0
    // while none has ended.
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool can_trace()
{
    if (tool_emulated())
        return false;
    if (tracing_available())
        return true;
    // Records a failure in CI even though the caller then skips the test.
    EXPECT_FALSE(running_in_ci()) << "CI must be able to trace the tool";
    return false;
}

syscall_map map_syscalls(const std::vector<std::string>& args, const fs::path& cwd,
                         const run_options& options, const std::string& binary)
{
    syscall_map m;
    const run_result r = run_traced(binary, args, cwd, options,
                                    [&](int, const syscall_entry& e) { m.calls.push_back(e); });
    m.total = static_cast<int>(m.calls.size());
    // The handlers are set one signal at a time, from SIGHUP on, and then
    // unblocked in one call.
    bool arming = false;
    for (const auto& e : m.calls) {
        if (e.number == SYS_rt_sigaction && e.args[0] == SIGHUP)
            arming = true;
        if (arming && e.number == SYS_rt_sigprocmask) {
            // If the unblocking call has index 40, armed is 41: the first call at which a signal
            // meets the handlers.
            m.armed = e.index + 1;
            break;
        }
    }
    EXPECT_GT(m.armed, 0) << "no signal handlers set; status " << r.status << ": " << r.err;
    return m;
}

std::vector<long> rename_calls()
{
    return {
#ifdef SYS_rename
        SYS_rename,
#endif
        SYS_renameat,
#ifdef SYS_renameat2
        SYS_renameat2,
#endif
        // A build without renameat2 gives a new output its name by a link.
#ifdef SYS_link
        SYS_link,
#endif
        SYS_linkat,
    };
}

std::vector<long> unlink_calls()
{
    return {
#ifdef SYS_unlink
        SYS_unlink,
#endif
        SYS_unlinkat,
    };
}

bool is_rename(const syscall_entry& e)
{
    static const std::vector<long> renames = rename_calls();
    return std::find(renames.begin(), renames.end(), e.number) != renames.end();
}

bool is_write(const syscall_entry& e)
{
    return e.number == SYS_writev || e.number == SYS_write;
}

// SIGPIPE is not among the ending signals: it is ignored, so that a write
// says "Broken pipe". (Nor are the topmost real-time signals: qemu-user
// keeps those of the host for itself, and has none to give an emulated
// program.)
const std::vector<int> ending_signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM,
                                         SIGUSR1, SIGUSR2,   SIGVTALRM, SIGPROF, SIGXCPU,
                                         SIGPWR,  SIGRTMIN, SIGRTMIN + 3};
const std::vector<int> fault_signals = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

namespace {

// Both, for a signal sent by another process.
std::vector<int> outside_signals()
{
    std::vector<int> v = ending_signals;
    v.insert(v.end(), fault_signals.begin(), fault_signals.end());
    return v;
}

}  // namespace

void signal_at_every_call(const std::string& binary, const std::vector<std::string>& args,
                          const fs::path& cwd, const run_options& options,
                          const std::function<void()>& reset,
                          const std::function<void(const signal_moment&, const run_result&)>& check)
{
    const std::vector<int> signals = outside_signals();
    reset();
    const syscall_map m = map_syscalls(args, cwd, options, binary);
    for (int k = m.armed; k <= m.total; ++k) {
        // Takes the signals in turn by call number. With 20 in the list, call 41 gets the one at
        // position 1, SIGTERM, and call 53 the one at 13, SIGABRT.
        const int sig = signals[static_cast<std::size_t>(k) % signals.size()];
        SCOPED_TRACE("signal " + std::string(strsignal(sig)) + " at system call " +
                     std::to_string(k) + " of " + std::to_string(m.total));
        reset();
        const run_result r = run_traced(binary, args, cwd, options, [&](int pid, const syscall_entry& e) {
            if (e.index == k)
                kill(pid, sig);
        });
        check(signal_moment{sig, k, m.total}, r);
        // True for a failure recorded earlier in the test too, such as one from map_syscalls, so
        // the loop then ends after one round.
        if (::testing::Test::HasFailure())
            return;
    }
}

std::string tool_for_another_user(const fs::path& dir)
{
    fs::permissions(dir, fs::perms(0755));
    const fs::path copy = dir / "covox2svx-as-user";
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy.string();
}

user_run as_a_user(const fs::path& dir)
{
    // Root is not held back by permission bits, so a test relying on them needs another user;
    // anyone else runs the tool directly.
    if (geteuid() != 0)
        return {tool, {}};
    user_run u{tool_for_another_user(dir), {}};
    u.options.user = std::pair{65534u, 65534u};
    return u;
}

void put_back_old_output(const fs::path& d)
{
    // The directory is opened up first, since BELL.iff may not exist yet, and closed last. The
    // file's 0666 is what still lets another user write it.
    fs::permissions(d, fs::perms(0755));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    fs::permissions(d / "BELL.iff", fs::perms(0666));
    fs::permissions(d, fs::perms(0555));
}

fs::path direct_write_directory(const fs::path& dir, const bytes& samples)
{
    const fs::path d = dir / "d";
    fs::create_directory(d);
    // Has to come before put_back_old_output, which leaves the directory closed to new files.
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    put_back_old_output(d);
    return d;
}

// The flags chattr sets, on a directory: FS_IOC_SETFLAGS.
bool set_append_only(const fs::path& d, bool on)
{
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first so that only the append-only bit changes; if that fails,
    // nothing is set.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

bool on_ext4_without_journal(const fs::path& dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return false;
    std::error_code ec;
    // For device 8:1 the link /sys/dev/block/8:1 may end in sda1, and the file read is then
    // /sys/fs/ext4/sda1/journal_task. On another file system that file is absent, and the answer
    // is false.
    const fs::path device = fs::read_symlink(
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
    std::ifstream journal(fs::path("/sys/fs/ext4") / device.filename() / "journal_task");
    std::string task;
    return !ec && std::getline(journal, task) && task == "<none>";
}

append_only::append_only(const fs::path& dir) : d(dir), on(set_append_only(dir, true)) {}

append_only::~append_only()
{
    // Cleared only if it was set here. While it stands, entries of the directory can be neither
    // removed nor renamed, so cleaning up would fail.
    if (on)
        set_append_only(d, false);
}

#endif
