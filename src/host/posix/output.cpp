// The output of a run on POSIX hosts, on one of four roads (output_road,
// host.hpp). On the created, replaced and in_place roads it is written as a
// temporary beside the file it ends up as (through symlinks, their target)
// and put in its place only once complete and closed: a failure or a
// signal at any moment before the rename leaves the file under the name as
// it was. On the direct road it is written where it is: a device or FIFO,
// an existing file that no temporary can replace, or a new file in an
// append-only directory, made as itself. Such a regular file is given room
// for the whole conversion before it loses a byte; a failure after that,
// once it is written to, leaves it incomplete, cut to what reached it, and
// removes it where the run made it. Two runs on one name each finish whole.
// The directory the output is made in is opened once and every later step
// works relative to it, so that a directory renamed or replaced under the
// run's feet cannot send the temporary, the rename or the cleanup elsewhere.
//
// The steps of each road, in order. Every road begins in open_output, here,
// with a look for a signal already come, and goes on in open_once
// (opening.cpp), tried again while what the name stands for changes under
// it (EAGAIN, "look again" below). open_once looks at the name (lstat,
// stat): a device, FIFO or pipe goes straight to its open; a regular file
// or none is followed (look_up, links.cpp: the links, then the directory
// opened), an existing file must be one the user may write (faccessat),
// and what the directory allows (facts_of_directory, is_mount_point:
// linux_file_systems.cpp) chooses the road.
//
//   created, a new file:                   function                  file
//     make the temporary, 0666 less umask  create_temporary          temporary.cpp
//     its stream and identity              attach_stream             opening.cpp
//     lock it (at once: none knows it)     try_lock                  linux_extras.cpp
//     hold the lock till the process ends  hold_conversion_lock      roads.cpp
//     write, in pieces                     write_output              write.cpp
//     flush the file                       commit_output (fsync)     output.cpp
//     close                                close_output_stream       host.hpp
//     in rename_into_place (temporary.cpp):
//     lock what took the name meanwhile    lock_named_file           roads.cpp
//     hold the signals                     hold_signals              interrupt.cpp
//     take the name while it has no file   rename_without_replacing  linux_extras.cpp
//       (a file that took it: locked in its turn, then renameat, as
//       replaced; a host that cannot refuse a name: renameat)
//     back in commit_output (output.cpp):
//     a temporary's name left beside the   where_now                 links.cpp
//       conversion: found where it is now
//     flush the directory                  flush_directory           temporary.cpp
//     the conversion stands                conversion_stands         interrupt.cpp
//     let the signals through again        release_signals           interrupt.cpp
//
//   replaced, an existing file or a symlink's target:
//     the old file's own handle            open_file_handle          linux_extras.cpp
//       (a host without one: its name, fstatat)
//     still the file looked up, else look  open_once (same_inode)    opening.cpp
//       again
//     make the temporary, 0600             create_temporary          temporary.cpp
//       (a directory that takes no new file, or none for want of room or
//       of a name short enough: the direct road instead)
//     its stream and its lock, as created
//     keep owner, group, mode, access list keep_attributes           attributes.cpp
//       (an owner that cannot be kept: the temporary removed, the direct
//       road instead)
//     write, in pieces                     write_output              write.cpp
//     its set-id bits given back, if any   set_mode                  attributes.cpp
//     flush the file and close, as created
//     in rename_into_place (temporary.cpp):
//     lock the old file, once its readers  lock_named_file           roads.cpp
//       and a run writing it let go
//     hold the signals                     hold_signals              interrupt.cpp
//     rename over it                       renameat                  temporary.cpp
//       (a name with no file by then: as created)
//     back in commit_output, the rest as created
//
//   in_place, the input itself: the steps of replaced, and never the direct
//     road, whose failed write would lose the input: where replaced would
//     take it, the run goes on with its temporary, or fails (EPERM in an
//     append-only directory; a temporary that cannot be made; at
//     keep_mode, an owner that cannot be kept).
//
//   direct, a device or FIFO:
//     open it, a signal ending the run     open_special              roads.cpp
//       at once while the open waits       opening_special           interrupt.cpp
//     a regular file by then: look again   open_special              roads.cpp
//     its stream and identity              attach_stream             opening.cpp
//     a signal stops the writes' waits     writing_special           interrupt.cpp
//     write, in pieces                     write_output              write.cpp
//     hold the signals                     hold_signals              interrupt.cpp
//     close                                close_output_stream       host.hpp
//     the conversion stands                conversion_stands         interrupt.cpp
//     let the signals through again        release_signals           interrupt.cpp
//
//   direct, a regular file, existing or new:
//     open it (a new one with O_EXCL; one  open_direct               roads.cpp
//       made meanwhile: look again)
//     its stream and identity              attach_stream             opening.cpp
//     an existing one still the file       open_direct (is_file)     roads.cpp
//       looked up, else look again
//     lock it, once its holders let go     take_lock                 roads.cpp
//     still the file under the name, else  still_named               roads.cpp
//       look again
//     hold the lock till the process ends  hold_conversion_lock      roads.cpp
//     room for the whole conversion        reserve_room              roads.cpp
//     hold the signals                     hold_signals              interrupt.cpp
//     cut it to size                       open_direct (ftruncate)   roads.cpp
//     write, in pieces                     write_output              write.cpp
//     its set-id bits given back, if any   set_mode                  attributes.cpp
//     flush the file                       commit_output (fsync)     output.cpp
//     still the file under the name, else  still_named               roads.cpp
//       the run fails (ESTALE)
//     close                                close_output_stream       host.hpp
//     flush the directory (a new file,     flush_directory           temporary.cpp
//       its own flush done)
//     the conversion stands                conversion_stands         interrupt.cpp
//     let the signals through again        release_signals           interrupt.cpp
//
// A failure once the output is open goes to discard_output, here: the
// signals held, the stream closed, a regular file written where it is cut
// to what reached it where its write failed, what the run made removed
// while its name still leads to it (the temporary; a file made where it
// is, once written to), the name of what could not be removed found where
// it is now (where_now, links.cpp), what is left told (left_after_removal,
// host.hpp; for a new file written where it is, removed or not, or, where
// nothing was written, in this host's words), the directory closed, and
// the signals let through again (release_signals, interrupt.cpp).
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
// tests/crash replays a crash at every write of a run on every road (the
// direct one both for an existing file and for a new one in an append-only
// directory), on five of the file systems Linux users have.
//
// The other files of posix/: posix.hpp (what they share), traits.hpp
// (its traits), opening.cpp (one try at the open), links.cpp (what the name
// leads to), attributes.cpp (what a replacement keeps), temporary.cpp with
// temporary_name.hpp (the temporary's making, its name, its rename and the
// directory's flush), roads.cpp (the locks, and what is written where it
// is), interrupt.cpp (the guard against signals), process.cpp (the standard
// descriptors), input.cpp (the input), length.cpp (its length), read.cpp
// (the sample block and the read), write.cpp (the write), and
// linux_extras.cpp with linux_file_systems.cpp (every call beyond
// POSIX.1-2008).
#include "host/posix/posix.hpp"
#include "lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace host {

namespace {

// The output of the run, from its look-up to its commit or discard.
posix::output_state state;

}  // namespace

int open_output(output_file& out, const std::string& name, const char*, const file_identity& input,
                std::uint64_t size)
{
    if (posix::signal_seen()) {
        out = output_file{};
        return EINTR;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int error = posix::open_once(state, out, name, input, size);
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
    int second_name_stays = 0;
    std::string second_name;
    if (out.road != output_road::direct) {
        out.step = output_step::rename;
        if (const int error = posix::rename_into_place(state, out, second_name_stays); error != 0)
            return error;
        if (second_name_stays != 0)
            second_name = posix::where_now(state, out.written);
    }
    // The name made lasting too: the rename, or the entry of a file the run
    // made where it is. It has happened, and a failure now says that the
    // conversion stands but may not outlast a crash.
    if (regular && (out.road != output_road::direct || state.made_direct) && flush_error == 0)
        flush_error = posix::flush_directory(state);
    posix::hold_signals();
    state.directory.reset();
    posix::conversion_stands();
    posix::release_signals();
    // What went wrong once it stood, the first of: the mode not kept, the
    // flush failed, the temporary's name left as a second name of the
    // conversion (which the line names whatever it tells first).
    const int late_error = mode_error != 0 ? mode_error : flush_error != 0 ? flush_error : second_name_stays;
    if (late_error == 0)
        return 0;
    out.step = mode_error != 0    ? output_step::keep_mode
               : flush_error != 0 ? output_step::flush
                                  : output_step::own;
    if (out.step == output_step::own)
        out.step_words = format_line("its temporary could not be removed: %s", std::strerror(second_name_stays));
    out.left.state = left_state::conversion_stands;
    if (!second_name.empty())
        out.left.words = format_line(", and as %s too", second_name.c_str());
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
        out.left = {left_state::in_host_words, 0,
                    format_line("; nothing was written, but %s, which it made, stays", out.written.c_str())};
    else
        out.left = {removal == 0 ? left_state::removed : left_state::stays, removal, {}};
    state.directory.reset();
    posix::release_signals();
}

}  // namespace host
