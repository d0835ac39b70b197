// The calls beyond POSIX.1-2008 that the POSIX host makes where the build
// has them (Linux, mostly), each behind the configure-time check that
// names it, COVOX2SVX_HAVE_..., with what POSIX alone allows beside it;
// what Linux tells of its file systems and directories is in
// linux_file_systems.cpp. A build with none of them (cmake
// -DCOVOX2SVX_EXTRAS=OFF) keeps every promise POSIX lets it keep;
// doc/failures.md says which it cannot.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if COVOX2SVX_HAVE_FLOCK
#include <sys/file.h>
#endif
#if COVOX2SVX_HAVE_ACL_XATTR
#include <sys/xattr.h>
#include <vector>
#endif
#if COVOX2SVX_HAVE_MADVISE
#include <sys/mman.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>

namespace host::posix {

// Linux says in /proc/sys/fs/protected_symlinks; whatever cannot be read
// counts as protected, as it is by default. POSIX has no such rule, but a
// link there that is not ours is not followed all the same: the safer way.
bool symlinks_protected()
{
#if COVOX2SVX_HAVE_PROC
    char setting = '1';
    const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &setting, 1) != 1)
            setting = '1';
        close(fd);
    }
    return setting != '0';
#else
    return true;
#endif
}

int open_searchable_directory(const char* path)
{
#if COVOX2SVX_HAVE_O_PATH
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    (void)path;
    errno = EACCES;
    return -1;
#endif
}

// Without O_PATH a handle that reads nothing of a file can be had only by
// opening it, which a file we may not read refuses: what it was wanted for
// (its access list) is then asked of its name.
int open_file_handle(int dir, const std::string& base)
{
#if COVOX2SVX_HAVE_O_PATH
    return openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
    (void)dir;
    (void)base;
    errno = ENOSYS;
    return -1;
#endif
}

std::string path_of_directory(int dir)
{
#if COVOX2SVX_HAVE_PROC
    std::string now(PATH_MAX, '\0');
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), now.data(), now.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= now.size())
        return {};
    now.resize(static_cast<std::size_t>(n));
    return now;
#else
    (void)dir;
    return {};
#endif
}

#if COVOX2SVX_HAVE_ACL_XATTR
namespace {

constexpr const char* access_list = "system.posix_acl_access";

// The access list of the old file, read through `old_file`, a handle to
// it, so that no name that may have changed meanwhile is followed; through
// its path only where /proc, which reaches a handle's file, is not mounted
// (or there is no handle).
ssize_t old_access_list(int old_file, const std::string& old_path, std::vector<char>& value)
{
    const std::string held = "/proc/self/fd/" + std::to_string(old_file);
    const char* source = held.c_str();
    ssize_t n = -1;
    errno = ENOENT;
    if (old_file >= 0)
        n = getxattr(source, access_list, value.data(), value.size());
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

}  // namespace
#endif

bool access_lists_known()
{
    return COVOX2SVX_HAVE_ACL_XATTR != 0;
}

// A new file takes the default access list of its directory, where one is
// set; a replacement gets the old file's own instead, or none where it had
// none, so that nobody gains or loses access by it. Without the calls to
// read and set one, the replacement keeps only the old file's mode.
int keep_access_list(int fd, int old_file, const std::string& old_path)
{
#if COVOX2SVX_HAVE_ACL_XATTR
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
#else
    (void)fd;
    (void)old_file;
    (void)old_path;
    return 0;
#endif
}

int rename_without_replacing(int dir, const std::string& from, const std::string& to, int& from_stays)
{
    from_stays = 0;
#if COVOX2SVX_HAVE_RENAMEAT2
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    return errno == EINVAL ? ENOSYS : errno;
#else
    // POSIX alone: a link makes the name only where there is none, and the
    // temporary's own name then goes. A file system with no links (FAT),
    // or one that refuses the link for another reason, gets the plain
    // rename. Should the temporary's name outlive the link
    // (an append-only directory, which this build cannot tell, or a disk
    // error), it is a second name of the conversion, which stands all the
    // same: the run says so.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
        return errno == EEXIST ? EEXIST : ENOSYS;
    if (unlinkat(dir, from.c_str(), 0) != 0)
        from_stays = errno;
    return 0;
#endif
}

// POSIX's posix_fallocate would grow the file to its new size before a
// byte of it is written, so it is not the fallback: the free room is.
// `size` fits in an off_t (the caller sees to it).
int reserve_blocks(int fd, std::uint64_t size)
{
#if COVOX2SVX_HAVE_FALLOCATE
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return 0;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
#else
    (void)fd;
    (void)size;
    return EOPNOTSUPP;
#endif
}

// Without flock, POSIX's own locks (fcntl) would go with the first close
// of any handle on the file in the process, the stream's among them: runs
// on one name then take no turns.
int try_lock(int fd, lock_kind kind)
{
#if COVOX2SVX_HAVE_FLOCK
    if (flock(fd, (kind == lock_kind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0)
        return 0;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
        return ENOLCK;
    return errno;
#else
    (void)fd;
    (void)kind;
    return ENOLCK;
#endif
}

int sync_file_system(int fd)
{
#if COVOX2SVX_HAVE_SYNCFS
    return syncfs(fd) == 0 ? 0 : errno;
#else
    (void)fd;
    sync();  // which tells nothing
    return 0;
#endif
}

void advise_pages(void* at, std::size_t length, bool huge)
{
#if COVOX2SVX_HAVE_MADVISE && defined(MADV_HUGEPAGE)
    madvise(at, length, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)at;
    (void)length;
    (void)huge;
#endif
}

bool can_populate()
{
#if COVOX2SVX_HAVE_MADVISE && defined(MADV_POPULATE_WRITE)
    return true;
#else
    return false;
#endif
}

// A kernel older than 5.14 refuses it, and the read takes the faults.
void populate(void* at, std::size_t length)
{
#if COVOX2SVX_HAVE_MADVISE && defined(MADV_POPULATE_WRITE)
    madvise(at, length, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)length;
#endif
}

}  // namespace host::posix
