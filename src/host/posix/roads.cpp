// The direct road, the outputs written where they are: a device or FIFO,
// an existing regular file that no temporary can replace, and a new one in
// an append-only directory (either given room for the whole conversion
// before it loses a byte); and the locks by which runs on one name take
// their turns.
#include "host/posix/posix.hpp"
#include "lines.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace host::posix {

namespace {

// Room on the disk for `size` bytes of `fd`'s file, taken before the file
// loses a byte, so that a disk too full for the conversion (a run takes
// this road when no temporary fits) leaves the file as it was. The
// reservation keeps the file's size: even one that fails halfway changes
// nothing that can be read. Where the file system reserves nothing (FAT
// through FUSE, NFS before 4.2), or the host cannot ask it to, the free
// room it reports is asked instead.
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
    const bool anew = copies_on_write(fd);
    const int reserved = reserve_blocks(fd, size);
    if (reserved == 0 && !anew)
        return 0;
    if (reserved != EOPNOTSUPP && !anew)
        return reserved;
    struct stat st {};
    struct statvfs fs {};
    if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0)
        return 0;  // nothing to go by
    const std::uint64_t held = anew ? 0 : static_cast<std::uint64_t>(st.st_blocks) * 512;
    const std::uint64_t free = static_cast<std::uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) *
                               fs.f_frsize;
    return size > held && size - held > free ? ENOSPC : 0;
}

}  // namespace

// Waits for the lock that another run (or program) holds on `fd`'s file,
// then takes it. A file system without locks is read and written as if
// none were held. The wait is a try every few milliseconds, with the
// signals let through only during the pause itself, so that one that
// comes at any moment, even just before a pause, ends it: EINTR. It lasts
// as long as the other holds on (a backup, a stopped job, a player): after
// about a second, the run's waiting line for the file says so, once, however
// many waits the file's turn takes (an input converted in place is waited
// for as the input, then as the file it replaces).
int take_lock(int fd, lock_kind kind)
{
    static std::string said;
    constexpr long say_after_ms = 1000;
    long waited_ms = 0;
    for (long pause_ms = 1;; pause_ms = pause_ms < 64 ? pause_ms * 2 : pause_ms) {
        if (signal_seen())
            return EINTR;
        const int error = try_lock(fd, kind);
        if (error == 0 || error == ENOLCK)
            return 0;
        if (error != EWOULDBLOCK && error != EINTR)
            return error;
        if (waited_ms >= say_after_ms && opening.name != nullptr) {
            const std::string line =
                one_line(format_line("%s: %s: waiting for another program to let go of it", opening.prog,
                                     opening.name));
            if (line != said) {
                said = line;
                (void)write_line(stderr, said);
            }
        }
        waited_ms += pause_ms;
        pause_unless_signalled(pause_ms);
    }
}

void hold_conversion_lock(output_state& state, int fd)
{
    state.lock.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Whether the file open as `fd` is still the one under `base` in the
// output's directory.
bool still_named(const output_state& state, int fd, const std::string& base)
{
    struct stat mine {}, named {};
    if (fstat(fd, &mine) != 0)
        return true;  // nothing to go by
    if (mine.st_nlink == 0)
        return false;
    if (fstatat(state.directory.fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno != ENOENT;
    return same_inode(mine, named);
}

// Locks the regular file now under `base` in the output's directory,
// waiting for a run that writes it where it is, or reads it, and holds the
// lock in `lock`; `vacant` where the name has no file. A file that took the
// name while we waited is locked in its turn. `ours` is the file this run
// writes, which it holds already.
int lock_named_file(const output_state& state, const std::string& base, const file_identity& ours,
                    descriptor& lock, bool& vacant)
{
    const int dir = state.directory.fd;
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
            error = take_lock(fd, lock_kind::exclusive);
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
        if (still_named(state, lock.fd, base))
            return 0;
        lock.reset();
    }
    return EAGAIN;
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
    opening_special(true);
    if (signal_seen()) {
        opening_special(false);
        return EINTR;
    }
    const int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        opening_special(false);
        return error;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        opening_special(false);
        close(fd);
        return EAGAIN;
    }
    opening_special(false);
    out.road = output_road::direct;
    out.written = name;
    out.target = name;
    if (const int error = attach_stream(out, fd); error != 0)
        return error;
    writing_special(fd);
    return 0;
}

// A regular file written where it is, in the output's directory: the
// existing `old` (never emptied before the output is wholly open), or a new
// one where only a file made there can stand (`old` null). The file is
// locked for the run, so that of two runs writing it at once each writes it
// whole in turn, given room for all `size` bytes of the conversion, and
// only then cut to that size (a new one too: another run may have written
// it between its creation and our lock). EAGAIN when another file took the
// name meanwhile.
int open_direct(output_state& state, output_file& out, const std::string& target, const struct stat* old,
                std::uint64_t size)
{
    out.road = output_road::direct;
    out.written = target;
    state.made_direct = old == nullptr;
    if (signal_seen())
        return EINTR;
    const std::string base = base_name(target);
    // O_NONBLOCK: should a FIFO have taken the name meanwhile, the open
    // fails at once instead of waiting for a reader; a regular file ignores
    // it.
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    const int dir = state.directory.fd;
    const int fd = old != nullptr ? openat(dir, base.c_str(), flags)
                                  : openat(dir, base.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return old == nullptr && errno == EEXIST ? EAGAIN : errno;
    if (const int error = attach_stream(out, fd); error != 0) {
        if (old == nullptr && unlinkat(dir, base.c_str(), 0) != 0)
            out.left = {left_state::refused, 0, "it was made, empty, and cannot be removed"};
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
    if (signal_seen())
        return failed(EINTR);
    // Where the file system has no locks at all, the file is written as a
    // plain open would write it. One that fails to lock it says why.
    if (const int error = take_lock(fd, lock_kind::exclusive); error != 0) {
        if (error != EINTR)
            out.left = {left_state::refused, error, std::strerror(error)};
        return failed(error);
    }
    if (signal_seen())
        return failed(EINTR);
    // A run that held the lock may have put another file under the name:
    // that one is the file to write now.
    if (!still_named(state, fd, base))
        return unopened(out, EAGAIN);
    hold_conversion_lock(state, fd);
    if (old != nullptr && (old->st_mode & (S_ISUID | S_ISGID)) != 0)
        state.mode_after_writing = old->st_mode & 07777;
    out.step = output_step::reserve;
    if (const int error = reserve_room(fd, size); error != 0)
        return error;
    // From here the file loses its old bytes: a signal waits until the
    // conversion has reached it whole, rather than leave it cut short.
    // Cut or grown to its new size, the room taken: a limit on the size of
    // files (EFBIG) comes out here, with the file as it was.
    hold_signals();
    if (signal_seen() || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int error = signal_seen() ? EINTR : errno;
        release_signals();
        return error;
    }
    out.step = output_step::open;
    return 0;
}

}  // namespace host::posix
