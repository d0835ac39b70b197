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
//
// What reaches the disk, and when: a file that replaces another is renamed
// over it once complete. ext4 then writes the new file out before the
// rename can reach its journal (auto_da_alloc, on by default), so that a
// crash leaves the old file or the whole new one; elsewhere, where a file
// system makes no such promise, the replacement is flushed (fdatasync)
// before the rename. An input converted in place, the only copy of its
// sound, is flushed before the rename on every file system, and the
// directory after it. A new file is not flushed: a crash may leave it
// empty, but it takes nothing away.
#include "host/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif
#if __has_include(<linux/magic.h>)
#include <linux/magic.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace host {

namespace {

// --- Signals --------------------------------------------------------------

// Every signal whose default action ends the process and that comes from
// outside (a user, a terminal, a timer, a limit), rather than from a fault of
// our own, and the real-time signals after them. SIGPIPE and SIGXFSZ are
// ignored instead, so that the write reports them.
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

// The lock (flock) on the file that gets the conversion, through a handle
// of its own so that the stream's close leaves it, held until the process
// ends. Every run takes the lock of the file under the name before it
// replaces or empties it, so one that comes to this file later waits until
// this run has said what it did: of runs on one name, whatever their roads,
// the last to say "created" is the one whose conversion is left there.
descriptor conversion_lock;

// Set-user-ID and set-group-ID bits, which the kernel takes off a file at
// every write of a process without CAP_FSETID: the mode the file gets again
// after the last write. 0 where it is to have neither.
mode_t mode_after_writing = 0;

// A file written where it is that the run made itself (a new name in an
// append-only directory): a failure removes it, once it is begun. A file
// that was there before the run is never removed by it.
bool made_direct = false;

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

// Gives the file `fd` the mode `mode`, all of it.
int set_mode(int fd, mode_t mode)
{
    struct stat now {};
    if (fchmod(fd, mode) != 0 || fstat(fd, &now) != 0)
        return errno;
    // The kernel drops a set-group-ID bit that the process may not set
    // without a word.
    return (now.st_mode & 07777) == mode ? 0 : EPERM;
}

// The replacement of an existing file keeps its owner and group where the
// process may set them, and its mode. A group that cannot be kept gets no
// more than others have, and set-id bits go with an owner or group that
// could not be kept, so that nobody gains access by the replacement. What
// already is as it must be is not set again: some file systems (FAT through
// FUSE, say) give every file one mode and refuse to be told it.
int keep_attributes(int fd, int old_file, const std::string& old_path, const struct stat& old,
                    bool& owner_kept)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return errno;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Root may give a file to anyone: where even it may not (NFS
            // with root squashed, an owner that a user namespace does not
            // map), the replacement would change hands without a word.
            if (geteuid() == 0) {
                owner_kept = false;
                return errno;
            }
            (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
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
    if ((mode & (S_ISUID | S_ISGID)) != 0)
        mode_after_writing = mode;
    if (const int error = keep_access_list(fd, old_file, old_path); error != 0)
        return error;
    // An access list, where one was set, has set the group's bits.
    if (fstat(fd, &now) != 0)
        return errno;
    if ((now.st_mode & 07777) == mode)
        return 0;
    return set_mode(fd, mode);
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

// Waits for the lock that another run (or program) holds on `fd`'s file,
// then takes it. A file system without locks is written as if
// none were held. The wait is a try every few milliseconds, with the
// signals let through only during the pause itself (ppoll), so that one
// that comes at any moment, even just before a pause, ends it: EINTR.
int take_lock(int fd)
{
    for (long pause_ms = 1;; pause_ms = pause_ms < 64 ? pause_ms * 2 : pause_ms) {
        if (interrupt_seen != 0)
            return EINTR;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        sigset_t open_mask;
        sigprocmask(SIG_BLOCK, &watched, &open_mask);
        if (interrupt_seen == 0) {
            const timespec pause {0, pause_ms * 1000000};
            ppoll(nullptr, 0, &pause, &open_mask);
        }
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    }
}

void hold_conversion_lock(int fd)
{
    conversion_lock.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Whether the file open as `fd` is still the one under `base` in the
// output's directory.
bool still_named(int fd, const std::string& base)
{
    struct stat mine {}, named {};
    if (fstat(fd, &mine) != 0)
        return true;  // nothing to go by
    if (mine.st_nlink == 0)
        return false;
    if (fstatat(output_directory.fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno != ENOENT;
    return same_file(mine, named);
}

// Locks the regular file now under `base` in the output's directory,
// waiting for a run that writes it where it is, and holds the lock in
// `lock`; `vacant` where the name has no file. A file that took the name
// while we waited is locked in its turn. `ours` is the file this run
// writes, which it holds already.
int lock_named_file(const std::string& base, const file_identity& ours, descriptor& lock, bool& vacant)
{
    const int dir = output_directory.fd;
    for (int attempt = 0; attempt < 10; ++attempt) {
        vacant = false;
        struct stat named {};
        if (fstatat(dir, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            vacant = errno == ENOENT;
            return vacant ? 0 : errno;
        }
        if (!S_ISREG(named.st_mode) || is_file(named, ours))
            return 0;  // nothing else is written where it is by a run of ours
        // A lock needs a handle, for reading or else for writing: nothing
        // else of the file is touched. NFS makes a flock a lock of POSIX's,
        // which wants a handle for writing (EBADF). O_NONBLOCK: a file that
        // another program holds a lease on (Samba, say) is not waited for
        // (EWOULDBLOCK), and is replaced without a lock.
        const int flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        int error = 0;
        for (const int access : {O_RDONLY, O_WRONLY}) {
            const int fd = openat(dir, base.c_str(), access | flags);
            if (fd < 0) {
                error = errno;
                if (error == EACCES)
                    continue;
                break;
            }
            lock.reset(fd);
            error = take_lock(fd);
            if (error != EBADF)
                break;
            lock.reset();
        }
        if (lock.fd < 0 && (error == ENOENT || error == ELOOP || error == ENXIO))
            continue;  // it changed under us: look again
        // Who may open it neither way writes it nowhere.
        if (lock.fd < 0 && (error == EACCES || error == EBADF || error == EWOULDBLOCK || error == ETXTBSY))
            return 0;
        if (error != 0)
            return error;
        if (still_named(lock.fd, base))
            return 0;
        lock.reset();
    }
    return EAGAIN;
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

// File systems that never write a block where it is.
bool is_copy_on_write(const struct statfs& fs)
{
    constexpr unsigned long btrfs = 0x9123683E, zfs = 0x2FC12FC1, bcachefs = 0xCA451A4E;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == btrfs || type == zfs || type == bcachefs;
}

// Room on the disk for `size` bytes of `fd`'s file, taken before the file
// loses a byte, so that a disk too full for the conversion (a run comes
// this way when no temporary fits) leaves the file as it was. The
// reservation keeps the file's size (FALLOC_FL_KEEP_SIZE): even one that
// fails halfway changes nothing that can be read. Where the file system
// reserves nothing (FAT through FUSE, NFS before 4.2), the free room it
// reports is asked instead.
int reserve_room(int fd, std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return EFBIG;
    // A limit on the size of files (ulimit -f) would stop the writes partway.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    // A file system that writes every block anew (btrfs, ZFS, bcachefs)
    // needs room for the whole conversion beside the old bytes, which a
    // reservation of the blocks the file already has does not take: its
    // free room must hold it all.
    struct statfs kind {};
    const bool copies_on_write = fstatfs(fd, &kind) == 0 && is_copy_on_write(kind);
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 && !copies_on_write)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS && !copies_on_write)
        return errno;
    struct stat st {};
    struct statvfs fs {};
    if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0)
        return 0;  // nothing to go by
    const std::uint64_t held = copies_on_write ? 0 : static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t free = static_cast<std::uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) *
                               fs.f_frsize;
    return size > held && size - held > free ? ENOSPC : 0;
}

// A regular file written where it is, in the output's directory: the
// existing `old` (never emptied before the output is wholly open), or a new
// one where only a file made there can stand (`old` null). The file is
// locked for the run, so that of two runs writing it at once each writes it
// whole in turn, given room for all `size` bytes of the conversion, and
// only then cut to that size (a new one too: another run may have written
// it between its creation and our lock). EAGAIN when another file took the
// name meanwhile.
int open_direct(output_file& out, const std::string& target, const struct stat* old, std::uint64_t size)
{
    out.way = output_way::direct;
    out.written = target;
    made_direct = old == nullptr;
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
            out.left.state = left_state::made_empty_stays;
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
    if (const int error = take_lock(fd); error != 0)
        return failed(error);
    if (interrupt_seen != 0)
        return failed(EINTR);
    // A run that held the lock may have put another file under the name:
    // that one is the file to write now.
    if (!still_named(fd, base))
        return unopened(out, EAGAIN);
    hold_conversion_lock(fd);
    if (old != nullptr && (old->st_mode & (S_ISUID | S_ISGID)) != 0)
        mode_after_writing = old->st_mode & 07777;
    out.step = output_step::reserve;
    if (const int error = reserve_room(fd, size); error != 0)
        return error;
    // From here the file loses its old bytes: a signal waits until the
    // conversion has reached it whole, rather than leave it cut short.
    // Cut or grown to its new size, the room taken: a limit on the size of
    // files (EFBIG) comes out here, with the file as it was.
    hold_signals();
    if (interrupt_seen != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int error = interrupt_seen != 0 ? EINTR : errno;
        release_signals();
        return error;
    }
    out.step = output_step::open;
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

// Whether ext4, on which `fd`'s file lies, writes a file renamed over
// another out before the rename reaches its journal: only with a journal
// (jbd2 then shows the device), auto_da_alloc on (the default) and
// data=writeback off. Both are shown by the device's name, which sysfs
// gives: /proc/fs/jbd2/NAME-8 and /proc/fs/ext4/NAME/options. Whatever
// cannot be read counts against it.
bool ext4_writes_renamed_data_first(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev));
    char path[PATH_MAX];
    const ssize_t n = readlink(device.c_str(), path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    const char* const slash = std::strrchr(path, '/');
    const std::string name = slash != nullptr ? slash + 1 : path;
    if (access(("/proc/fs/jbd2/" + name + "-8").c_str(), F_OK) != 0)
        return false;
    descriptor options;
    options.fd = open(("/proc/fs/ext4/" + name + "/options").c_str(), O_RDONLY | O_CLOEXEC);
    if (options.fd < 0)
        return false;
    std::string text(4096, '\0');
    const ssize_t got = read(options.fd, text.data(), text.size());
    if (got <= 0 || static_cast<std::size_t>(got) == text.size())
        return false;
    text.resize(static_cast<std::size_t>(got));
    // One option a line.
    const auto has = [&](std::string_view option) {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            if (std::string_view(text).substr(at, end - at) == option)
                return true;
            at = end + 1;
        }
        return false;
    };
    return has("auto_da_alloc") && !has("data=writeback");
}

// Whether a rename over an old file on `fd`'s file system is known to write
// the new file out before the rename can reach the disk (ext4, as above),
// or nothing there survives a crash anyway (tmpfs): then the replacement
// needs no flush of its own first.
bool rename_keeps_data(int fd)
{
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
        return ext4_writes_renamed_data_first(fd);
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// The finished temporary takes the target's name, once the file under it
// is locked, so that a run writing that file where it is finishes first. A
// name that had no file is taken only while it still has none
// (RENAME_NOREPLACE): a file that took it meanwhile is locked in its turn.
// With the lock taken, the signals are held until the run has renamed or,
// after a failure, removed the temporary: what is on disk and what the run
// says agree.
int rename_into_place(output_file& out)
{
    const int dir = output_directory.fd;
    const std::string from = base_name(out.written);
    const std::string to = base_name(out.target);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (interrupt_seen != 0)
            return EINTR;
        descriptor old_lock;
        bool vacant = false;
        if (const int error = lock_named_file(to, out.identity, old_lock, vacant); error != 0)
            return error;
        hold_signals();
        if (interrupt_seen != 0)
            return EINTR;
#if defined(RENAME_NOREPLACE)
        if (vacant) {
            if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
                return 0;
            if (errno == EEXIST) {
                release_signals();
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS)
                return errno;  // else a file system that cannot refuse: a plain rename
        }
#endif
        return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
    }
    return EAGAIN;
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
    if (statx(output_directory.fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &st) == 0) {
        facts.sticky = (st.stx_mode & S_ISVTX) != 0;
        facts.owner = st.stx_uid;
        if ((st.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
            facts.append_only = (st.stx_attributes & STATX_ATTR_APPEND) != 0;
            return facts;
        }
    } else {
        struct stat plain {};
        if (fstat(output_directory.fd, &plain) != 0)
            return facts;
        facts.sticky = (plain.st_mode & S_ISVTX) != 0;
        facts.owner = plain.st_uid;
    }
    // A kernel older than 4.11 (for which the C library makes statx up
    // from a plain stat, with no attributes), a file system that gives
    // statx none, or a sandbox that refuses statx: the flags through the
    // handle, where it may be read.
#if defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
    int flags = 0;
    if (ioctl(output_directory.fd, FS_IOC_GETFLAGS, &flags) == 0)
        facts.append_only = (flags & FS_APPEND_FL) != 0;
#endif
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
int open_once(output_file& out, const std::string& name, const file_identity& input, std::uint64_t size)
{
    out = output_file{};
    output_directory.reset();
    conversion_lock.reset();
    mode_after_writing = 0;
    made_direct = false;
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
        return open_direct(out, target, nullptr, size);
    if (exists && !is_input && (dir.append_only || sticky_against_us || is_mount_point(base)))
        return open_direct(out, target, &old, size);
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
        return direct_instead ? open_direct(out, target, &old, size) : error;
    }
    out.written = directory_part(target) + temporary;
    if (const int error = attach_stream(out, fd); error != 0) {
        unlinkat(output_directory.fd, temporary.c_str(), 0);
        return error;
    }
    // No other process knows the file yet, so the lock is had at once; it
    // is held from when the file has the name.
    (void)!flock(fd, LOCK_EX | LOCK_NB);
    hold_conversion_lock(fd);
    if (exists) {
        out.step = output_step::keep_mode;
        bool owner_kept = true;
        const int error = keep_attributes(fileno(out.stream), old_file.fd, target, old, owner_kept);
        if (!owner_kept && !is_input) {
            // The file written where it is keeps its owner, as it keeps
            // everything but its bytes.
            std::fclose(out.stream);
            out.stream = nullptr;
            unlinkat(output_directory.fd, temporary.c_str(), 0);
            conversion_lock.reset();
            mode_after_writing = 0;
            out.step = output_step::open;
            return open_direct(out, target, &old, size);
        }
        if (error != 0)
            return error;
        out.step = output_step::open;
    }
    return 0;
}

}  // namespace

int open_output(output_file& out, const std::string& name, const char*, const file_identity& input,
                std::uint64_t size)
{
    if (interrupt_seen != 0) {
        out = output_file{};
        return EINTR;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int error = open_once(out, name, input, size);
        if (error != EAGAIN || out.stream != nullptr)
            return error;
    }
    return EAGAIN;
}

int commit_output(output_file& out)
{
    const int fd = fileno(out.stream);
    // The mode that the writes took set-id bits from, given back. A file
    // written where it is has the conversion by now, whatever this gives.
    int mode_error = 0;
    if (mode_after_writing != 0 && out.identity.regular) {
        out.step = output_step::keep_mode;
        mode_error = set_mode(fd, mode_after_writing);
        if (mode_error != 0 && out.way != output_way::direct)
            return mode_error;
    }
    // The only copy of the sound is about to be replaced: the new one is on
    // the disk before the old one's name is given to it. So is a
    // replacement where the rename alone does not see to that.
    if (out.way == output_way::in_place ||
        (out.way == output_way::replaced && !rename_keeps_data(fd))) {
        out.step = output_step::flush;
        if ((out.way == output_way::in_place ? fsync(fd) : fdatasync(fd)) != 0)
            return errno;
    }
    if (out.way == output_way::direct) {
        // What is written where it is has had every byte: from here a
        // signal no longer makes its run fail, and the close is not cut
        // short. It stands only while it is still the file under the name:
        // a program that does not lock it may have renamed another there.
        hold_signals();
        if (out.identity.regular && !still_named(fd, base_name(out.written))) {
            out.step = output_step::superseded;
            return ESTALE;
        }
    }
    out.step = output_step::close;
    if (const int error = close_output_stream(out); error != 0)
        return error;
    // From here the temporary holds the whole conversion.
    if (out.way != output_way::direct) {
        out.step = output_step::rename;
        if (const int error = rename_into_place(out); error != 0)
            return error;
        // The rename made lasting too (best effort: it has happened). A
        // directory that may only be searched has a handle that cannot be
        // flushed (O_PATH): its whole file system is, through the file's.
        if (out.way == output_way::in_place && fsync(output_directory.fd) != 0 && errno == EBADF)
            (void)!syncfs(conversion_lock.fd);
    }
    hold_signals();
    output_directory.reset();
    complete = 1;
    release_signals();
    if (mode_error != 0) {
        out.step = output_step::keep_mode;
        out.left = {left_state::conversion_stands, {}, 0};
    }
    return mode_error;
}

void discard_output(output_file& out)
{
    hold_signals();
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    // A file written where it is whose write failed is cut to what reached
    // it: under a header that gives the whole length, the old bytes after
    // that would pass for the end of the sound. The lock's handle shares
    // the stream's offset.
    if (out.way == output_way::direct && out.identity.regular && out.step == output_step::write &&
        conversion_lock.fd >= 0) {
        const off_t reached = lseek(conversion_lock.fd, 0, SEEK_CUR);
        if (reached >= 0)
            (void)!ftruncate(conversion_lock.fd, reached);
    }
    const auto removal = [&]() -> int {
        // A file that was there before the run is never removed by it, nor
        // one it made but had not yet emptied and begun (another run may be
        // writing it).
        const bool begun = out.step != output_step::open && out.step != output_step::reserve;
        if (!out.identity.regular || (out.way == output_way::direct && (!made_direct || !begun)))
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
    const bool begun = out.step != output_step::open && out.step != output_step::reserve;
    if (out.step == output_step::superseded || out.way != output_way::direct || !made_direct)
        out.left = left_after_removal(out, removal);
    else if (!begun)
        out.left = {left_state::made_and_stays, out.written, 0};
    else if (removal == 0)
        out.left = {left_state::removed, {}, 0};
    else
        out.left = {left_state::stays, out.written, removal};
    output_directory.reset();
    release_signals();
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
    // After a failure the signals stay held: the run has said what happened
    // and ends with status 1, and one that comes now goes with it. After a
    // success, one that came once the conversion stood takes its course,
    // with what it had before the run; the other handlers go with the
    // process, which ends now.
    if (complete == 0)
        return;
    if (const int sig = caught_signal; sig != 0) {
        sigaction(sig, &previous_actions[sig], nullptr);
        raise(sig);
    }
    release_signals();
}

}  // namespace host
