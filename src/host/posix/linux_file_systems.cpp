// What Linux tells of the file system a file lies on, where the build has
// its calls (COVOX2SVX_HAVE_STATFS): whether a rename over an old file
// needs a flush first, and whether the file system writes every block
// anew. Without them, every replacement is flushed and no file system is
// taken to copy on write.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if COVOX2SVX_HAVE_STATFS
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace host::posix {

#if COVOX2SVX_HAVE_STATFS
namespace {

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

}  // namespace
#endif

// Whether a rename over an old file on `fd`'s file system is known to write
// the new file out before the rename can reach the disk (ext4, as above),
// or nothing there survives a crash anyway (tmpfs): then the replacement
// needs no flush of its own first. Where the file system cannot be told,
// it is flushed.
bool rename_keeps_data(int fd)
{
#if COVOX2SVX_HAVE_STATFS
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
#else
    (void)fd;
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

}  // namespace host::posix
