// What the replacement of an existing file keeps of it: its owner and
// group where the process may set them, its mode, and its access list,
// so that nobody gains or loses access by the replacement.
#include "host/posix/posix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace host::posix {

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
// process may set them, and its mode. A group that cannot be kept (a
// user's own file of a group the user is not in) gives way to the user's,
// which gets no more than others have, and set-id bits go with an owner or
// group that could not be kept, so that nobody gains access by the
// replacement. What already is as it must be is not set again: some file
// systems (FAT through FUSE, say) give every file one mode and refuse to be
// told it.
int keep_attributes(output_state& state, int fd, int old_file, const std::string& old_path,
                    const struct stat& old, bool& owner_kept)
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
    // A build that cannot read access lists cannot tell whether the mode's
    // group bits are a list's mask, which may allow more than the owning
    // group had: the group gets no more than others have too.
    if (!access_lists_known())
        mode &= static_cast<mode_t>(~(S_IRWXG & ~((mode & S_IRWXO) << 3)));
    if ((mode & (S_ISUID | S_ISGID)) != 0)
        state.mode_after_writing = mode;
    if (const int error = keep_access_list(fd, old_file, old_path); error != 0)
        return error;
    // An access list, where one was set, has set the group's bits.
    if (fstat(fd, &now) != 0)
        return errno;
    if ((now.st_mode & 07777) == mode)
        return 0;
    return set_mode(fd, mode);
}

}  // namespace host::posix
