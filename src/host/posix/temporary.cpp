// The temporary on POSIX hosts: made beside the file it ends up as, hidden
// and named for the tool (temporary_name.hpp), renamed into its place once
// complete, and its directory flushed after it.
#include "host/posix/posix.hpp"
#include "host/posix/temporary_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace host::posix {

// A new file in the output's directory, hidden and named so that it is
// plain what left it, should the machine stop before it is renamed or
// removed. O_EXCL makes it ours whatever another process guesses of the
// name. `name` gets its name there. None is made once a signal has come
// (EINTR): the run then has made nothing, and says so.
int create_temporary(int dir, mode_t mode, std::string& name)
{
    static unsigned long long counter = 0;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long x = static_cast<unsigned long long>(getpid()) << 32 ^
                           static_cast<unsigned long long>(now.tv_nsec) ^
                           static_cast<unsigned long long>(now.tv_sec) << 20;
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Letter i comes of x shifted right by 6 i + 10 bits: every shift within
    // its 64.
    static_assert((temporary_letters - 1) * 6 + 10 < 64);
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        x = x * 6364136223846793005ull + 1442695040888963407ull + ++counter;
        name = temporary_prefix;
        for (std::size_t i = 0; i < temporary_letters; ++i)
            name += letters[(x >> (i * 6 + 10)) % (sizeof letters - 1)];
        if (signal_seen()) {
            errno = EINTR;
            return -1;
        }
        const int fd = openat(dir, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The finished temporary takes the target's name, once the file under it
// is locked, so that a run writing that file where it is finishes first. A
// name that had no file is taken only while it still has none, where the
// host can rename so: a file that took it meanwhile is locked in its turn.
// With the lock taken, the signals are held until the run has renamed or,
// after a failure, removed the temporary: what is on disk and what the run
// says agree. `second_name_stays`: as rename_without_replacing gives it.
int rename_into_place(const output_state& state, output_file& out, int& second_name_stays)
{
    second_name_stays = 0;
    const int dir = state.directory.fd;
    const std::string from = base_name(out.written);
    const std::string to = base_name(out.target);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (signal_seen())
            return EINTR;
        descriptor old_lock;
        bool vacant = false;
        if (const int error = lock_named_file(state, to, out.identity, old_lock, vacant); error != 0)
            return error;
        hold_signals();
        if (signal_seen())
            return EINTR;
        if (vacant) {
            const int error = rename_without_replacing(dir, from, to, second_name_stays);
            if (error == 0)
                return 0;
            if (error == EEXIST) {
                release_signals();
                continue;
            }
            if (error != ENOSYS)
                return error;  // else one that cannot refuse: a plain rename
        }
        return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
    }
    return EAGAIN;
}

// The output's directory flushed, once the temporary has taken its name
// (or a new file written where it is has been made). One that may only be
// searched has a handle that cannot be (O_PATH), and one whose flush may
// stay in the disk's cache is not enough: its whole file system is
// flushed, through the file's handle. One whose file system flushes no
// directory (EINVAL) needs none.
int flush_directory(const output_state& state)
{
    if (fsync(state.directory.fd) == 0)
        return directory_flush_stays_cached(state.directory.fd) ? sync_file_system(state.lock.fd) : 0;
    if (errno == EBADF)
        return sync_file_system(state.lock.fd);
    return errno == EINVAL ? 0 : errno;
}

}  // namespace host::posix
