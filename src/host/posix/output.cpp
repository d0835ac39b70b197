// The files of a run on POSIX hosts: the standard descriptors, the input's
// open, and the output. Every regular-file output is written as a temporary
// beside the file it ends up as (through symlinks, their target) and put in
// its place only once complete and closed, so that a failure or a signal at
// any moment leaves every file as it was, and two runs on one name each
// finish whole. The directory it is made in is opened once and every later
// step works relative to it, so that a directory renamed or replaced under
// the run's feet cannot send the temporary, the rename or the cleanup
// elsewhere. Devices and FIFOs are written where they are, and so is an
// existing file that no temporary can replace.
#include "host/host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace host {

namespace {

// --- Signals --------------------------------------------------------------

// Every signal whose default action ends the process and that comes from
// outside (a user, a terminal, a timer, a limit), rather than from a fault of
// our own. SIGPIPE and SIGXFSZ are ignored instead, so that the write reports
// them. The real-time signals are left out: only a program that means them
// for a program that handles them sends them, and arming 30 more handlers
// measured half a millisecond a run, more than half of a small conversion.
//
// The signals of a fault (SIGSEGV, SIGABRT and the rest) are caught too, for
// `kill -SEGV` from another process is an interruption like any other; one
// that the tool's own fault raises is let take its default course (a core
// dump), as if it had never been caught.
constexpr int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP,
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The real-time signals, whose default action ends a process too.
template <class F>
void for_each_ending_signal(F each)
{
    for (int sig : ending_signals)
        each(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        each(sig);
}

bool is_fault_signal(int sig)
{
    switch (sig) {
    case SIGABRT: case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGSYS: case SIGTRAP:
#ifdef SIGEMT
    case SIGEMT:
#endif
        return true;
    default:
        return false;
    }
}

sigset_t watched;                        // the signals armed, for holding
struct sigaction previous_actions[NSIG];  // what each had before
sigset_t mask_before_hold;
bool held = false;

volatile std::sig_atomic_t interrupt_seen = 0;
// The last signal caught, to be let take its course once the run is over.
volatile std::sig_atomic_t caught_signal = 0;
// Set with the signals held: once the conversion stands, a signal no longer
// makes the run fail.
volatile std::sig_atomic_t complete = 0;
// While a device or FIFO is being opened, which may wait for good.
volatile std::sig_atomic_t exit_at_once = 0;
const char* volatile exit_line = nullptr;
// The device or FIFO being written, once open.
volatile std::sig_atomic_t special_output = -1;

extern "C" void on_ending_signal(int sig, siginfo_t* info, void*)
{
    // A fault of our own (raised by the kernel), or abort() (which the
    // tool's own process sends itself, by a code no other process may
    // give): back to the default, and raised again, so that it ends the
    // process the moment this returns, as it would have uncaught. Only a
    // signal another process sent counts as an interruption.
    const bool own = info == nullptr || info->si_code > 0 ||
                     ((info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == getpid());
    if (is_fault_signal(sig) && own) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
        raise(sig);
        return;
    }
    // The open of a FIFO may wait for a reader for good, should the signal
    // come just before it: the run ends here, with write and _exit only.
    // Nothing has been written.
    if (exit_at_once != 0) {
        if (const char* line = exit_line) {
            std::size_t n = 0;
            while (line[n] != '\0')
                ++n;
            (void)!write(STDERR_FILENO, line, n);
        }
        _exit(1);
    }
    // A write to a device or FIFO that the signal cut short returns; one
    // that was about to begin must not wait for a reader either, so the
    // output stops waiting from now on. Should its last write have been
    // done already, the conversion has reached it whole, and stands.
    if (const int fd = special_output; fd >= 0 && complete == 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    // The writer sees the signal between pieces, and the run fails with its
    // own cleanup. Once the conversion stands, the signal waits for the
    // run's last line.
    caught_signal = sig;
    if (complete == 0)
        interrupt_seen = 1;
}

// Holds the armed signals back while the run changes what is on disk, so
// that the cleanup after a failure and the rename are never cut short. The
// lines that follow are written with the signals let through again: a
// standard output or error that blocks must not make the tool deaf to them.
void hold_signals()
{
    if (held)
        return;
    sigprocmask(SIG_BLOCK, &watched, &mask_before_hold);
    held = true;
    exit_at_once = 0;
    special_output = -1;
}

void release_signals()
{
    if (!held)
        return;
    held = false;
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

// --- The output -----------------------------------------------------------

// A handle that closes itself.
struct descriptor {
    int fd = -1;
    void reset(int to = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = to;
    }
    ~descriptor() { reset(); }
};

// The directory the output is made in, from the look-up on: every name
// below is relative to it.
descriptor output_directory;

// The last component of a path: what a name is called in its directory.
std::string base_name(const std::string& path)
{
    return path.substr(last_component_start(path));
}

// Whether the kernel would follow the link `link`, owned by `owner`: not
// one in a world-writable sticky directory that neither we nor the
// directory's owner own, where fs.protected_symlinks is set (as it is by
// default). A link that changed after the kernel's own look is held to
// the kernel's rule that way.
bool may_follow(const std::string& link, uid_t owner)
{
    if (owner == geteuid())
        return true;
    const std::string dir = directory_part(link);
    struct stat d {};
    if (stat(dir.empty() ? "." : dir.c_str(), &d) != 0)
        return false;
    if ((d.st_mode & S_ISVTX) == 0 || (d.st_mode & S_IWOTH) == 0 || d.st_uid == owner)
        return true;
    char setting = '1';
    const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &setting, 1) != 1)
            setting = '1';
        close(fd);
    }
    return setting == '0';
}

// The file that a name finally stands for: the symlinks of its last
// component followed, each relative one from the link's own directory. A
// name that does not exist (a dangling link's target among them) is a new
// file. `first` is what the name itself was when the kernel was asked to
// follow it, or null where there was nothing: a link put there after that
// is not followed, but found by the caller's check.
int resolve_links(std::string& path, const struct stat* first)
{
    if (first == nullptr)
        return 0;
    struct stat st = *first;
    for (int hops = 0; hops < 40; ++hops) {
        if (hops > 0 && lstat(path.c_str(), &st) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode))
            return 0;
        if (!may_follow(path, st.st_uid))
            return EACCES;
        std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlink(path.c_str(), text.data(), text.size());
        if (n < 0)
            return errno == EINVAL || errno == ENOENT ? EAGAIN : errno;  // no longer a link
        if (static_cast<std::size_t>(n) >= text.size())
            return EAGAIN;  // it changed under us: look again
        text.resize(static_cast<std::size_t>(n));
        path = !text.empty() && text[0] == '/' ? text : directory_part(path) + text;
    }
    return ELOOP;
}

// The directory a file lies in, opened: for reading where it may be read,
// so that it can be flushed and its flags asked, and as a mere handle
// (O_PATH) where it may only be searched.
int open_directory_of(const std::string& file)
{
    const std::string dir = directory_part(file);
    const char* const path = dir.empty() ? "." : dir.c_str();
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
    if (fd < 0 && errno == EACCES)
        return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd;
}

// A new file in the output's directory, hidden and named so that it is
// plain what left it, should the machine stop before it is renamed or
// removed. O_EXCL makes it ours whatever another process guesses of the
// name. `name` gets its name there.
int create_temporary(mode_t mode, std::string& name)
{
    static unsigned long long counter = 0;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long x = static_cast<unsigned long long>(getpid()) << 32 ^
                           static_cast<unsigned long long>(now.tv_nsec) ^
                           static_cast<unsigned long long>(now.tv_sec) << 20;
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        x = x * 6364136223846793005ull + 1442695040888963407ull + ++counter;
        name = ".covox2svx-";
        for (int i = 0; i < 8; ++i)
            name += letters[(x >> (i * 6 + 10)) % (sizeof letters - 1)];
        const int fd = openat(output_directory.fd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The access list of the old file, read through `old_file`, a handle to
// it, so that no name that may have changed meanwhile is followed; through
// its path only where /proc, which reaches a handle's file, is not mounted.
ssize_t old_access_list(int old_file, const std::string& old_path, std::vector<char>& value)
{
    static constexpr const char* access_list = "system.posix_acl_access";
    const std::string held = "/proc/self/fd/" + std::to_string(old_file);
    const char* source = held.c_str();
    ssize_t n = getxattr(source, access_list, value.data(), value.size());
    if (n < 0 && errno == ENOENT) {
        source = old_path.c_str();
        n = lgetxattr(source, access_list, value.data(), value.size());
    }
    if (n < 0 && errno == ERANGE) {
        n = getxattr(source, access_list, nullptr, 0);
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            n = getxattr(source, access_list, value.data(), value.size());
        }
    }
    return n;
}

// A new file takes the default access list of its directory, where one is
// set; a replacement gets the old file's own instead, or none where it had
// none, so that nobody gains or loses access by it.
int keep_access_list(int fd, int old_file, const std::string& old_path)
{
    static constexpr const char* access_list = "system.posix_acl_access";
    std::vector<char> value(256);
    const ssize_t n = old_access_list(old_file, old_path, value);
    if (n >= 0)
        return fsetxattr(fd, access_list, value.data(), static_cast<std::size_t>(n), 0) == 0 ? 0 : errno;
    if (errno == ENOTSUP)
        return 0;  // a file system without access lists
    if (errno != ENODATA)
        return errno;
    if (fremovexattr(fd, access_list) == 0 || errno == ENODATA || errno == ENOTSUP)
        return 0;
    return errno;
}

// The replacement of an existing file keeps its owner and group where the
// process may set them, and its mode. A group that cannot be kept gets no
// more than others have, and set-id bits go with an owner or group that
// could not be kept, so that nobody gains access by the replacement. What
// already is as it must be is not set again: some file systems (FAT through
// FUSE, say) give every file one mode and refuse to be told it.
int keep_attributes(int fd, int old_file, const std::string& old_path, const struct stat& old)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return errno;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0)
            (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        if (fstat(fd, &now) != 0)
            return errno;
    }
    mode_t mode = old.st_mode & 07777;
    if (now.st_uid != old.st_uid)
        mode &= static_cast<mode_t>(~S_ISUID);
    if (now.st_gid != old.st_gid) {
        const mode_t group = S_ISGID | S_IRWXG;
        mode = static_cast<mode_t>((mode & ~group) | ((mode & S_IRWXO) << 3));
    }
    if (const int error = keep_access_list(fd, old_file, old_path); error != 0)
        return error;
    // An access list, where one was set, has set the group's bits.
    if (fstat(fd, &now) != 0)
        return errno;
    if ((now.st_mode & 07777) == mode)
        return 0;
    if (fchmod(fd, mode) != 0 || fstat(fd, &now) != 0)
        return errno;
    // The kernel drops a set-group-ID bit that the process may not set
    // without a word.
    return (now.st_mode & 07777) == mode ? 0 : EPERM;
}

bool is_file(const struct stat& st, const file_identity& file)
{
    return static_cast<std::uint64_t>(st.st_dev) == file.device &&
           static_cast<std::uint64_t>(st.st_ino) == file.inode;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

file_identity identify_descriptor(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return {};
    return {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino)};
}

int attach_stream(output_file& out, int fd)
{
    // Without its identity, a file of ours could not be told from a device,
    // nor removed after a failure.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    out.identity = {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
    out.stream = fdopen(fd, "wb");
    if (out.stream == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    return 0;
}

// Gives up an output whose open failed before it changed anything.
int unopened(output_file& out, int error)
{
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    return error;
}

// A device or FIFO: opened and written where it is, and never removed. The
// open of a FIFO waits for a reader, and its writes for the reader to read.
// Not O_TRUNC: it means nothing to either, and should the name have become
// a regular file meanwhile, that file must not lose a byte; it is given back
// to the caller's look-up (EAGAIN).
int open_special(output_file& out, const std::string& name)
{
    exit_at_once = 1;
    if (interrupt_seen != 0) {
        exit_at_once = 0;
        return EINTR;
    }
    const int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        exit_at_once = 0;
        return error;
    }
    if (identify_descriptor(fd).regular) {
        exit_at_once = 0;
        close(fd);
        return EAGAIN;
    }
    exit_at_once = 0;
    out.way = output_way::direct;
    out.written = name;
    out.target = name;
    if (const int error = attach_stream(out, fd); error != 0)
        return error;
    special_output = fd;
    return 0;
}

// A regular file written where it is, in the output's directory: the
// existing `old` (never emptied before the output is wholly open), or a new
// one where only a file made there can stand (`old` null). The file is
// locked for the run, so that of two runs writing it at once each writes it
// whole in turn, and only then emptied (a new one too: another run may have
// written it between its creation and our lock). EAGAIN when another file
// took the name meanwhile.
int open_direct(output_file& out, const std::string& target, const struct stat* old)
{
    out.way = output_way::direct;
    out.written = target;
    out.created_direct = old == nullptr;
    if (interrupt_seen != 0)
        return EINTR;
    const std::string base = base_name(target);
    // O_NONBLOCK: should a FIFO have taken the name meanwhile, the open
    // fails at once instead of waiting for a reader; a regular file ignores
    // it.
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    const int fd = old != nullptr ? openat(output_directory.fd, base.c_str(), flags)
                                  : openat(output_directory.fd, base.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return old == nullptr && errno == EEXIST ? EAGAIN : errno;
    if (const int error = attach_stream(out, fd); error != 0) {
        if (old == nullptr && unlinkat(output_directory.fd, base.c_str(), 0) != 0)
            out.open_refusal = "it was made, empty, and cannot be removed";
        return error;
    }
    if (old != nullptr && (!out.identity.regular || !is_file(*old, out.identity)))
        return unopened(out, EAGAIN);
    // An existing file is left as it was. A new one, once made, stays open
    // through a failure, so that the run's cleanup removes it where it can
    // and the line says what stays.
    const auto failed = [&](int error) { return old != nullptr ? unopened(out, error) : error; };
    // A signal now ends the wait for another run's lock; one that came just
    // before it is seen here.
    if (interrupt_seen != 0)
        return failed(EINTR);
    // Where the file system has no locks at all, the file is written as a
    // plain open would write it.
    if (flock(fd, LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS)
        return failed(errno);
    if (interrupt_seen != 0)
        return failed(EINTR);
    if (ftruncate(fd, 0) != 0)
        return failed(errno);
    return 0;
}

// A file of the output's directory, by a name that leads to it now: as
// named when the directory still has the name it was opened by, else
// through the directory's present path (it was moved during the run), so
// that a line about something left there says where it is.
std::string where_now(const std::string& path)
{
    const std::string dir = directory_part(path);
    struct stat named {}, held {};
    if (fstat(output_directory.fd, &held) != 0 ||
        (stat(dir.empty() ? "." : dir.c_str(), &named) == 0 && same_file(named, held)))
        return path;
    std::string now(PATH_MAX, '\0');
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(output_directory.fd)).c_str(),
                               now.data(), now.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= now.size())
        return path;
    now.resize(static_cast<std::size_t>(n));
    return now + "/" + base_name(path);
}

// The finished temporary takes the target's name. An existing target is
// swapped with it and then removed: a rename over it makes ext4 start
// writing the new file out at once, its guard against an empty file after a
// crash, and the next conversion of the same name waits for that, many times
// what the swap costs. Where the host has no swap, a rename does it all.
int put_in_place(output_file& out)
{
    const int dir = output_directory.fd;
    const std::string from = base_name(out.written);
    const std::string to = base_name(out.target);
#if defined(RENAME_EXCHANGE)
    if (out.way != output_way::created &&
        renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0) {
        if (unlinkat(dir, from.c_str(), 0) == 0)
            return 0;
        // Swapped back, the old file is under its name again and ours is
        // the temporary to remove. Should even that fail, the conversion
        // stands, and the old file is left under the hidden name, to be said.
        const int error = errno;
        if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0)
            return error;
        out.replaced_left = error;
        out.written = where_now(out.written);
        return 0;
    }
#endif
    return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// What the output's directory says of the files in it: whether a file made
// there can never be renamed or removed again (an append-only directory,
// chattr +a), and whether its sticky bit keeps others' files from being
// renamed over. Asked of the handle, which works however little the
// directory lets us read.
struct directory_facts {
    bool append_only = false;
    bool sticky = false;
    uid_t owner = 0;
};
directory_facts facts_of_output_directory()
{
    directory_facts facts;
    struct statx st {};
    if (statx(output_directory.fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &st) != 0)
        return facts;
    facts.append_only = (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_APPEND) != 0;
    facts.sticky = (st.stx_mode & S_ISVTX) != 0;
    facts.owner = st.stx_uid;
    return facts;
}

// Whether `base` in the output's directory is a mount point of its own (a
// file bind-mounted there): no rename can replace it.
bool is_mount_point(const std::string& base)
{
#if defined(STATX_ATTR_MOUNT_ROOT)
    struct statx st {};
    if (statx(output_directory.fd, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0)
        return false;
    return (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)base;
    return false;
#endif
}

// What a regular file or nothing yet, seen by the kernel through `name`,
// stands for as the links lead to it: `target`, and `old` where it exists,
// with its directory opened as the output's. EAGAIN when the two differ,
// which a concurrent run or a hostile user can make happen for a moment,
// and a link through /proc to a file with no path of its own makes happen
// for good.
int look_up(const std::string& name, const struct stat* first, bool exists, const struct stat& seen,
            std::string& target, struct stat& old)
{
    target = name;
    if (const int error = resolve_links(target, first); error != 0)
        return error;
    const int dir = open_directory_of(target);
    if (dir < 0)
        return errno;
    output_directory.reset(dir);
    if (fstatat(dir, base_name(target).c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return errno;
        return exists ? EAGAIN : 0;
    }
    if (!exists || !S_ISREG(old.st_mode) || !same_file(old, seen))
        return EAGAIN;
    return 0;
}

}  // namespace

bool interrupted()
{
    return interrupt_seen != 0;
}

file_identity identify(std::FILE* stream)
{
    return identify_descriptor(fileno(stream));
}

int prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number, which is fd: those below it are open by now.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0)
            return errno;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return 0;
}

std::FILE* open_input(const char* name)
{
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is then refused, as a device is, for having no length. It changes
    // nothing for a regular file.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
        close(fd);
    return f;
}

namespace {

// One try at opening the output. EAGAIN, with nothing open or made, where
// what the name stands for changed under it: the caller looks again.
int open_once(output_file& out, const std::string& name, const file_identity& input)
{
    out = output_file{};
    output_directory.reset();
    // The kernel follows the name first, with its own protections (that of
    // symlinks in world-writable sticky directories, say). What the name
    // itself was just before is where our own following starts.
    struct stat entry {};
    const bool named = lstat(name.c_str(), &entry) == 0;
    if (!named && errno != ENOENT)
        return errno;
    struct stat seen {};
    const bool exists = stat(name.c_str(), &seen) == 0;
    if (!exists && errno != ENOENT)
        return errno;
    if (exists && S_ISDIR(seen.st_mode))
        return EISDIR;
    // A device, FIFO or pipe, opened by the name as given: the kernel
    // follows links that no path spells out, such as /dev/stdout's.
    if (exists && !S_ISREG(seen.st_mode))
        return open_special(out, name);
    std::string target;
    struct stat old {};
    if (const int error = look_up(name, named ? &entry : nullptr, exists, seen, target, old); error != 0)
        return error;
    const std::string base = base_name(target);
    // A file the user may not write stays as it is, as an open for writing
    // would have left it.
    if (exists && faccessat(output_directory.fd, base.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;

    const bool is_input = exists && input.regular && is_file(old, input);
    out.target = target;
    out.way = is_input ? output_way::in_place : exists ? output_way::replaced : output_way::created;
    // Where the temporary could be made but never renamed in, or never
    // removed again: an append-only directory, a sticky one where the file
    // is another's, a file mounted over its name. A file that exists is
    // written where it is instead, as it always could be; a new one in an
    // append-only directory is made as itself. Not the input, which a
    // failed write would lose.
    const directory_facts dir = facts_of_output_directory();
    const uid_t us = geteuid();
    const bool sticky_against_us = dir.sticky && us != 0 && old.st_uid != us && dir.owner != us;
    if (dir.append_only && is_input)
        return EPERM;
    if (dir.append_only && !exists)
        return open_direct(out, target, nullptr);
    if (exists && !is_input && (dir.append_only || sticky_against_us || is_mount_point(base)))
        return open_direct(out, target, &old);
    // The old file's own handle, for what the replacement keeps of it.
    descriptor old_file;
    if (exists) {
        old_file.fd = openat(output_directory.fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat now {};
        if (old_file.fd < 0 || fstat(old_file.fd, &now) != 0)
            return errno == ENOENT || errno == ELOOP ? EAGAIN : errno;
        if (!same_file(now, old))
            return EAGAIN;
    }
    // A new file gets what a plain create gives it (0666 less the umask); a
    // replacement starts private and gets the old file's mode below.
    std::string temporary;
    const int fd = create_temporary(exists ? 0600 : 0666, temporary);
    if (fd < 0) {
        // A directory that takes no new file, or none for want of room or
        // of a name short enough: the existing file is written where it is.
        const int error = errno;
        const bool direct_instead =
            exists && !is_input &&
            (error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT ||
             error == ENAMETOOLONG);
        return direct_instead ? open_direct(out, target, &old) : error;
    }
    out.written = directory_part(target) + temporary;
    if (const int error = attach_stream(out, fd); error != 0) {
        unlinkat(output_directory.fd, temporary.c_str(), 0);
        return error;
    }
    if (exists) {
        out.step = output_step::keep_mode;
        if (const int error = keep_attributes(fileno(out.stream), old_file.fd, target, old); error != 0)
            return error;
        out.step = output_step::open;
    }
    return 0;
}

}  // namespace

int open_output(output_file& out, const std::string& name, const char*, const file_identity& input)
{
    if (interrupt_seen != 0) {
        out = output_file{};
        return EINTR;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int error = open_once(out, name, input);
        if (error != EAGAIN || out.stream != nullptr)
            return error;
    }
    return EAGAIN;
}

int commit_output(output_file& out)
{
    if (out.way == output_way::in_place) {
        // The only copy of the sound is about to be replaced: the new one is
        // on the disk before the old one's name is given to it.
        out.step = output_step::flush;
        if (fsync(fileno(out.stream)) != 0)
            return errno;
    }
    // What is written where it is has had every byte: from here a signal no
    // longer makes its run fail, and the close is not cut short.
    if (out.way == output_way::direct)
        hold_signals();
    out.step = output_step::close;
    if (const int error = close_output_stream(out); error != 0)
        return error;
    // Held while the temporary is either renamed or, after a failure,
    // removed: what is on disk and what the run says agree. From here the
    // temporary holds the whole conversion.
    hold_signals();
    if (out.way != output_way::direct) {
        out.step = output_step::rename;
        if (interrupt_seen != 0)
            return EINTR;
        if (const int error = put_in_place(out); error != 0)
            return error;
        if (out.way == output_way::in_place)
            (void)!fsync(output_directory.fd);  // best effort: the rename has happened
    }
    output_directory.reset();
    complete = 1;
    release_signals();
    return 0;
}

int discard_output(output_file& out)
{
    hold_signals();
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    const auto removal = [&]() -> int {
        // A file that was there before the run is never removed by it, nor
        // one it made but had not yet emptied and begun (another run may be
        // writing it).
        if (!out.identity.regular ||
            (out.way == output_way::direct && (!out.created_direct || out.step == output_step::open)))
            return 0;
        // Only while the name is still the file this run wrote.
        const std::string base = base_name(out.written);
        struct stat st {};
        if (fstatat(output_directory.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISREG(st.st_mode) || !is_file(st, out.identity))
            return 0;
        return unlinkat(output_directory.fd, base.c_str(), 0) == 0 ? 0 : errno;
    }();
    if (removal != 0)
        out.written = where_now(out.written);
    output_directory.reset();
    release_signals();
    return removal;
}

void arm_interrupt(const char* before_writing, const char*)
{
    interrupt_seen = 0;
    caught_signal = 0;
    complete = 0;
    exit_at_once = 0;
    held = false;
    exit_line = before_writing;
    special_output = -1;
    struct sigaction act {};
    act.sa_sigaction = on_ending_signal;
    sigemptyset(&act.sa_mask);
    for_each_ending_signal([&](int sig) { sigaddset(&act.sa_mask, sig); });
    // No SA_RESTART: a write blocked on a FIFO returns, and so does its open.
    act.sa_flags = SA_SIGINFO;
    // One call a signal, with all of them held meanwhile: one that was
    // ignored is given back its SIG_IGN before it can reach the handler,
    // and one that came for it then is dropped, as it would have been.
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &act.sa_mask, &mask);
    sigemptyset(&watched);
    for_each_ending_signal([&](int sig) {
        if (sigaction(sig, &act, &previous_actions[sig]) != 0)
            return;
        if (previous_actions[sig].sa_handler == SIG_IGN)
            sigaction(sig, &previous_actions[sig], nullptr);  // nohup and friends keep their say
        else
            sigaddset(&watched, sig);
    });
    // A signal held back by whoever started us counts from now on too.
    for_each_ending_signal([&](int sig) {
        if (sigismember(&watched, sig) == 1)
            sigdelset(&mask, sig);
    });
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

void disarm_interrupt()
{
    hold_signals();
    for_each_ending_signal([](int sig) {
        if (sigismember(&watched, sig) == 1)
            sigaction(sig, &previous_actions[sig], nullptr);
    });
    sigemptyset(&watched);
    // After a failure the signals stay held: the run has said what happened
    // and ends with status 1, and one that comes now goes with it. After a
    // success, one that came once the conversion stood takes its course.
    if (complete == 0)
        return;
    if (const int sig = caught_signal; sig != 0)
        raise(sig);
    release_signals();
}

}  // namespace host
