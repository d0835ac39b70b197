// One try at opening a run's output on POSIX hosts: what its name stands
// for looked up, its road chosen (output_road, host.hpp), and the file it is
// written as opened, the temporary given what a replacement keeps of the
// file it replaces; and the stream that every road's file is written
// through. output.cpp's opening says each road's steps.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace host::posix {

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
    out.identity = identity_of(st);
    out.stream = fdopen(fd, "wb");
    if (out.stream == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    return 0;
}

int open_once(output_state& state, output_file& out, const std::string& name, const file_identity& input,
              std::uint64_t size)
{
    out = output_file{};
    state.directory.reset();
    state.lock.reset();
    state.mode_after_writing = 0;
    state.made_direct = false;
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
    if (const int error = look_up(state, name, named ? &entry : nullptr, exists, seen, target, old);
        error != 0)
        return error;
    const std::string base = base_name(target);
    // A file the user may not write stays as it is, as an open for writing
    // would have left it.
    if (exists && faccessat(state.directory.fd, base.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;

    const bool is_input = exists && input.regular && is_file(old, input);
    out.target = target;
    out.road = is_input ? output_road::in_place : exists ? output_road::replaced : output_road::created;
    // Where the temporary could be made but never renamed in, or never
    // removed again: an append-only directory, a sticky one where the file
    // is another's, a file mounted over its name. A file that exists is
    // written where it is instead, as it always could be; a new one in an
    // append-only directory is made as itself. Not the input, which a
    // failed write would lose.
    const directory_facts dir = facts_of_directory(state.directory.fd);
    const uid_t us = geteuid();
    const bool sticky_against_us = dir.sticky && us != 0 && old.st_uid != us && dir.owner != us;
    if (dir.append_only && is_input)
        return EPERM;
    if (dir.append_only && !exists)
        return open_direct(state, out, target, nullptr, size);
    if (exists && !is_input &&
        (dir.append_only || sticky_against_us || is_mount_point(state.directory.fd, base)))
        return open_direct(state, out, target, &old, size);
    // The old file's own handle, for what the replacement keeps of it.
    descriptor old_file;
    if (exists) {
        old_file.fd = open_file_handle(state.directory.fd, base);
        struct stat now {};
        if (old_file.fd < 0 && errno == ENOSYS) {
            // No such handle here: the file is looked at by its name.
            if (fstatat(state.directory.fd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? EAGAIN : errno;
        } else if (old_file.fd < 0 || fstat(old_file.fd, &now) != 0) {
            return errno == ENOENT || errno == ELOOP ? EAGAIN : errno;
        }
        if (!same_inode(now, old))
            return EAGAIN;
    }
    // A new file gets what a plain create gives it (0666 less the umask); a
    // replacement starts private and gets the old file's mode below.
    std::string temporary;
    const int fd = create_temporary(state.directory.fd, exists ? 0600 : 0666, temporary);
    if (fd < 0) {
        // A directory that takes no new file, or none for want of room or
        // of a name short enough: the existing file is written where it is.
        const int error = errno;
        const bool direct_instead =
            exists && !is_input &&
            (error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT ||
             error == ENAMETOOLONG);
        return direct_instead ? open_direct(state, out, target, &old, size) : error;
    }
    out.written = directory_part(target) + temporary;
    if (const int error = attach_stream(out, fd); error != 0) {
        unlinkat(state.directory.fd, temporary.c_str(), 0);
        return error;
    }
    // No other process knows the file yet, so the lock is had at once; it
    // is held from when the file has the name.
    (void)try_lock(fd, lock_kind::exclusive);
    hold_conversion_lock(state, fd);
    if (exists) {
        out.step = output_step::keep_mode;
        bool owner_kept = true;
        const int error =
            keep_attributes(state, fileno(out.stream), old_file.fd, target, old, owner_kept);
        if (!owner_kept && !is_input) {
            // The file written where it is keeps its owner, as it keeps
            // everything but its bytes.
            std::fclose(out.stream);
            out.stream = nullptr;
            unlinkat(state.directory.fd, temporary.c_str(), 0);
            state.lock.reset();
            state.mode_after_writing = 0;
            out.step = output_step::open;
            return open_direct(state, out, target, &old, size);
        }
        if (error != 0)
            return error;
        out.step = output_step::open;
    }
    return 0;
}

}  // namespace host::posix
