// The output of a run on POSIX hosts. Every regular-file output is written
// as a temporary beside the file it ends up as (through symlinks, their
// target) and put in its place only once complete and closed, so that a
// failure or a signal at any moment leaves every file as it was, and two
// runs on one name each finish whole. The directory it is made in is opened once and every later
// step works relative to it, so that a directory renamed or replaced under
// the run's feet cannot send the temporary, the rename or the cleanup
// elsewhere. Devices and FIFOs are written where they are, and so is an
// existing file that no temporary can replace.
//
// What reaches the disk, and when: one rule for every road. "Created"
// means the conversion is on the disk, a new output's included (its user
// may remove the input once the line says so): every regular file is
// flushed (fsync) before its rename or, written where it is, before the
// line, and the directory that got its name flushed after the rename (or,
// for a file the run made where it is, before the line). A crash then
// leaves, under a name a temporary takes, the old file (or none) or the
// whole conversion, and a file written or made where it is as far as its
// writes had come; after "created", the conversion on every road. A failed
// flush before the name is taken fails the run and changes nothing.
// tests/crash replays a crash at every write of a run, on those five roads
// and on five of the file systems Linux users have.
//
// The rest is in files of its own beside this one: signals.cpp (the guard),
// links.cpp (what the name leads to), attributes.cpp (what a replacement
// keeps), temporary.cpp (the temporary's making and its rename), roads.cpp
// (the locks, and what is written where it is),
// process.cpp (the standard descriptors and the input), and
// linux_extras.cpp with linux_file_systems.cpp (every call beyond
// POSIX.1-2008).
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace host {

using posix::descriptor;

namespace {

// The output of the run, from its look-up to its commit or discard.
posix::output_state state;

// The output's directory flushed. One that may only be searched has a
// handle that cannot be (O_PATH), and one whose flush may stay in the
// disk's cache is not enough: its whole file system is flushed, through
// the file's handle. One whose file system flushes no directory (EINVAL)
// needs none.
int flush_directory()
{
    if (fsync(state.directory.fd) == 0)
        return posix::directory_flush_stays_cached(state.directory.fd) ? posix::sync_file_system(state.lock.fd)
                                                                        : 0;
    if (errno == EBADF)
        return posix::sync_file_system(state.lock.fd);
    return errno == EINVAL ? 0 : errno;
}

// One try at opening the output. EAGAIN, with nothing open or made, where
// what the name stands for changed under it: the caller looks again.
int open_once(output_file& out, const std::string& name, const file_identity& input, std::uint64_t size)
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
        return posix::open_special(out, name);
    std::string target;
    struct stat old {};
    if (const int error = posix::look_up(state, name, named ? &entry : nullptr, exists, seen, target, old);
        error != 0)
        return error;
    const std::string base = posix::base_name(target);
    // A file the user may not write stays as it is, as an open for writing
    // would have left it.
    if (exists && faccessat(state.directory.fd, base.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;

    const bool is_input = exists && input.regular && posix::is_file(old, input);
    out.target = target;
    out.road = is_input ? output_road::in_place : exists ? output_road::replaced : output_road::created;
    // Where the temporary could be made but never renamed in, or never
    // removed again: an append-only directory, a sticky one where the file
    // is another's, a file mounted over its name. A file that exists is
    // written where it is instead, as it always could be; a new one in an
    // append-only directory is made as itself. Not the input, which a
    // failed write would lose.
    const posix::directory_facts dir = posix::facts_of_directory(state.directory.fd);
    const uid_t us = geteuid();
    const bool sticky_against_us = dir.sticky && us != 0 && old.st_uid != us && dir.owner != us;
    if (dir.append_only && is_input)
        return EPERM;
    if (dir.append_only && !exists)
        return posix::open_direct(state, out, target, nullptr, size);
    if (exists && !is_input &&
        (dir.append_only || sticky_against_us || posix::is_mount_point(state.directory.fd, base)))
        return posix::open_direct(state, out, target, &old, size);
    // The old file's own handle, for what the replacement keeps of it.
    descriptor old_file;
    if (exists) {
        old_file.fd = posix::open_file_handle(state.directory.fd, base);
        struct stat now {};
        if (old_file.fd < 0 && errno == ENOSYS) {
            // No such handle here: the file is looked at by its name.
            if (fstatat(state.directory.fd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? EAGAIN : errno;
        } else if (old_file.fd < 0 || fstat(old_file.fd, &now) != 0) {
            return errno == ENOENT || errno == ELOOP ? EAGAIN : errno;
        }
        if (!posix::same_file(now, old))
            return EAGAIN;
    }
    // A new file gets what a plain create gives it (0666 less the umask); a
    // replacement starts private and gets the old file's mode below.
    std::string temporary;
    const int fd = posix::create_temporary(state.directory.fd, exists ? 0600 : 0666, temporary);
    if (fd < 0) {
        // A directory that takes no new file, or none for want of room or
        // of a name short enough: the existing file is written where it is.
        const int error = errno;
        const bool direct_instead =
            exists && !is_input &&
            (error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT ||
             error == ENAMETOOLONG);
        return direct_instead ? posix::open_direct(state, out, target, &old, size) : error;
    }
    out.written = directory_part(target) + temporary;
    if (const int error = posix::attach_stream(out, fd); error != 0) {
        unlinkat(state.directory.fd, temporary.c_str(), 0);
        return error;
    }
    // No other process knows the file yet, so the lock is had at once; it
    // is held from when the file has the name.
    (void)posix::try_lock(fd, posix::lock_kind::exclusive);
    posix::hold_conversion_lock(state, fd);
    if (exists) {
        out.step = output_step::keep_mode;
        bool owner_kept = true;
        const int error =
            posix::keep_attributes(state, fileno(out.stream), old_file.fd, target, old, owner_kept);
        if (!owner_kept && !is_input) {
            // The file written where it is keeps its owner, as it keeps
            // everything but its bytes.
            std::fclose(out.stream);
            out.stream = nullptr;
            unlinkat(state.directory.fd, temporary.c_str(), 0);
            state.lock.reset();
            state.mode_after_writing = 0;
            out.step = output_step::open;
            return posix::open_direct(state, out, target, &old, size);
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
    if (posix::signal_seen()) {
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
    if (state.mode_after_writing != 0 && out.identity.regular) {
        out.step = output_step::keep_mode;
        mode_error = posix::set_mode(fd, state.mode_after_writing);
        if (mode_error != 0 && out.road != output_road::direct)
            return mode_error;
    }
    // The conversion reaches the disk before it takes the name, its mode
    // with it. A temporary that cannot be flushed is not renamed; a file
    // written where it is has the conversion all the same, which the line
    // says, with the flush's failure.
    const bool regular = out.identity.regular;
    int flush_error = 0;
    if (regular) {
        out.step = output_step::flush;
        if (fsync(fd) != 0) {
            if (out.road != output_road::direct)
                return errno;
            flush_error = errno;
        }
    }
    if (out.road == output_road::direct) {
        // What is written where it is has had every byte: from here a
        // signal no longer makes its run fail, and the close is not cut
        // short. It stands only while it is still the file under the name:
        // a program that does not lock it may have renamed another there.
        posix::hold_signals();
        if (out.identity.regular && !posix::still_named(state, fd, posix::base_name(out.written))) {
            out.step = output_step::own;
            out.step_words = "another program moved, removed or replaced the file while the conversion "
                             "was written to it, and the name no longer leads to it";
            return ESTALE;
        }
    }
    out.step = output_step::close;
    if (const int error = close_output_stream(out); error != 0)
        return error;
    // From here the temporary holds the whole conversion.
    int temporary_stays = 0;
    std::string second_name;
    if (out.road != output_road::direct) {
        out.step = output_step::rename;
        if (const int error = posix::rename_into_place(state, out, temporary_stays); error != 0)
            return error;
        if (temporary_stays != 0)
            second_name = posix::where_now(state, out.written);
    }
    // The name made lasting too: the rename, or the entry of a file the run
    // made where it is. It has happened, and a failure now says that the
    // conversion stands but may not outlast a crash.
    if (regular && (out.road != output_road::direct || state.made_direct) && flush_error == 0)
        flush_error = flush_directory();
    posix::hold_signals();
    state.directory.reset();
    posix::conversion_stands();
    posix::release_signals();
    // What went wrong once it stood, the first of: the mode not kept, the
    // flush failed, the temporary's name left as a second name of the
    // conversion (which the line names whatever it tells first).
    const int late_error = mode_error != 0 ? mode_error : flush_error != 0 ? flush_error : temporary_stays;
    if (late_error == 0)
        return 0;
    out.step = mode_error != 0    ? output_step::keep_mode
               : flush_error != 0 ? output_step::flush
                                  : output_step::own;
    if (out.step == output_step::own)
        out.step_words = std::string("its temporary could not be removed: ") + std::strerror(temporary_stays);
    out.left = {left_state::conversion_stands, second_name, temporary_stays, {}};
    return late_error;
}

void discard_output(output_file& out)
{
    posix::hold_signals();
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    // A file written where it is whose write failed is cut to what reached
    // it: under a header that gives the whole length, the old bytes after
    // that would pass for the end of the sound. The lock's handle shares
    // the stream's offset.
    if (out.road == output_road::direct && out.identity.regular && out.step == output_step::write &&
        state.lock.fd >= 0) {
        const off_t reached = lseek(state.lock.fd, 0, SEEK_CUR);
        if (reached >= 0)
            (void)!ftruncate(state.lock.fd, reached);
    }
    const bool begun = out.step != output_step::open && out.step != output_step::reserve;
    const auto removal = [&]() -> int {
        // A file that was there before the run is never removed by it, nor
        // one it made but had not yet emptied and begun (another run may be
        // writing it).
        if (!out.identity.regular || (out.road == output_road::direct && (!state.made_direct || !begun)))
            return 0;
        // Only while the name is still the file this run wrote.
        const std::string base = posix::base_name(out.written);
        struct stat st {};
        if (fstatat(state.directory.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISREG(st.st_mode) || !posix::is_file(st, out.identity))
            return 0;
        return unlinkat(state.directory.fd, base.c_str(), 0) == 0 ? 0 : errno;
    }();
    if (removal != 0)
        out.written = posix::where_now(state, out.written);
    if (out.step == output_step::own || out.road != output_road::direct || !state.made_direct)
        left_after_removal(out, removal);
    else if (!begun)
        out.left = {left_state::in_host_words, {}, 0, "; nothing was written, but " + out.written + ", which it made, stays"};
    else
        out.left = {removal == 0 ? left_state::removed : left_state::stays, {}, removal, {}};
    state.directory.reset();
    posix::release_signals();
}

}  // namespace host
