// What Linux tells of the directory the output is made in and of its file
// system, where the build has the calls: whether the directory is
// append-only (statx, or FS_IOC_GETFLAGS), whether a file is mounted over
// its name (statx), whether the file system writes every block anew
// (fstatfs), whether a directory's flush reaches the disk (fstatfs and
// sysfs). Without them, none of these is known, as the comment of each
// says.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if COVOX2SVX_HAVE_FS_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if COVOX2SVX_HAVE_STATFS
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <climits>
#include <string>

namespace host::posix {

// Asked of the handle, which works however little the directory lets us
// read. Without statx, a kernel older than 4.11 (for which the C library
// makes statx up from a plain stat, with no attributes), a file system that
// gives statx none, or a sandbox that refuses statx: the flags through the
// handle, where it may be read. With neither, an append-only directory is
// not known for one.
directory_facts facts_of_directory(int dir)
{
    directory_facts facts;
#if COVOX2SVX_HAVE_STATX
    struct statx st {};
    if (statx(dir, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &st) == 0) {
        facts.sticky = (st.stx_mode & S_ISVTX) != 0;
        facts.owner = st.stx_uid;
        if ((st.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
            facts.append_only = (st.stx_attributes & STATX_ATTR_APPEND) != 0;
            return facts;
        }
    } else
#endif
    {
        struct stat plain {};
        if (fstat(dir, &plain) != 0)
            return facts;
        facts.sticky = (plain.st_mode & S_ISVTX) != 0;
        facts.owner = plain.st_uid;
    }
#if COVOX2SVX_HAVE_FS_FLAGS
    int flags = 0;
    if (ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0)
        facts.append_only = (flags & FS_APPEND_FL) != 0;
#endif
    return facts;
}

// A file bind-mounted over its name: no rename can replace it. Without
// statx it is not known for one, and the rename's failure says so.
bool is_mount_point(int dir, const std::string& base)
{
#if COVOX2SVX_HAVE_STATX && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx st {};
    if (statx(dir, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0)
        return false;
    return (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)dir;
    (void)base;
    return false;
#endif
}

// File systems that never write a block where it is (btrfs, ZFS, bcachefs).
bool copies_on_write(int fd)
{
#if COVOX2SVX_HAVE_STATFS
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return false;
    constexpr unsigned long btrfs = 0x9123683E, zfs = 0x2FC12FC1, bcachefs = 0xCA451A4E;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == btrfs || type == zfs || type == bcachefs;
#else
    (void)fd;
    return false;
#endif
}

// ext4 without a journal writes a directory's blocks at its flush, but
// sends the disk no cache flush where the directory's inode itself is
// clean, as a rename leaves it (ext4_fsync_nojournal): the rename is then
// in the disk's cache alone. Whether the file system has a journal is
// read where its kernel shows it, /sys/fs/ext4/DEVICE/journal_task
// ("<none>" without one); where it cannot be read, an ext4 is taken to
// have none. Without fstatfs, nothing is known, and nothing more is done.
bool directory_flush_stays_cached(int dir)
{
#if COVOX2SVX_HAVE_STATFS
    constexpr unsigned long ext4 = 0xEF53;
    struct statfs fs {};
    struct stat st {};
    if (fstatfs(dir, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != ext4)
        return false;
    if (fstat(dir, &st) != 0)
        return true;
    const std::string device_link =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char target[PATH_MAX];
    const ssize_t length = readlink(device_link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return true;
    const std::string device(target, static_cast<std::size_t>(length));
    const std::string attribute = "/sys/fs/ext4/" + device.substr(device.rfind('/') + 1) + "/journal_task";
    const int fd = open(attribute.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char seen[16];
    const ssize_t n = read(fd, seen, sizeof seen);
    close(fd);
    return n <= 0 || std::string(seen, static_cast<std::size_t>(n)).rfind("<none>", 0) == 0;
#else
    (void)dir;
    return false;
#endif
}

}  // namespace host::posix
