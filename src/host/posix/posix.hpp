// What the POSIX host's files share: a handle that closes itself, the state
// of one run's output (which output.cpp holds and passes to the others),
// and what each file gives the others. interrupt.cpp keeps the signal state
// to itself: the handler and the calls that arm, hold and release it. Every
// call beyond POSIX.1-2008 is in linux_extras.cpp (and, for what Linux
// tells of its file systems, linux_file_systems.cpp), behind the
// configure-time check that names it, with what POSIX alone allows beside
// it. (The sample block, in read.cpp, is mapped with MAP_ANONYMOUS, which
// POSIX has only since 2024 but every system with the rest has long had,
// and sized for huge pages by what /sys says, where there is a /sys.)
#pragma once

#include "host/host.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::posix {

struct descriptor {
    int fd = -1;
    void reset(int to = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = to;
    }
    descriptor() = default;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
};

// One run's output, from the look-up on.
struct output_state {
    // The directory the output is made in: every name below is relative to
    // it, so that a directory renamed or replaced under the run's feet
    // cannot send the temporary, the rename or the cleanup elsewhere.
    descriptor directory;
    // The lock on the file that gets the conversion, through a handle of
    // its own so that the stream's close leaves it, held until the process
    // ends. Every run takes the lock of the file under the name before it
    // replaces or empties it, so one that comes to this file later waits
    // until this run has said what it did: of runs on one name, whatever
    // their roads, the last to say "created" is the one whose conversion
    // is left there.
    descriptor lock;
    // Set-user-ID and set-group-ID bits, which the kernel takes off a file
    // at every write of a process without CAP_FSETID: the mode the file
    // gets again after the last write. 0 where it is to have neither.
    mode_t mode_after_writing = 0;
    // A file written where it is that the run made itself (a new name in an
    // append-only directory): a failure removes it, once it is begun. A
    // file that was there before the run is never removed by it.
    bool made_direct = false;
};

inline bool is_file(const struct stat& st, const file_identity& file)
{
    return static_cast<std::uint64_t>(st.st_dev) == file.device &&
           static_cast<std::uint64_t>(st.st_ino) == file.inode;
}

// Whether two stats are of one inode on one device: the same file,
// whatever names lead to it.
inline bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline file_identity identity_of(const struct stat& st)
{
    return {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The last component of a path: what a name is called in its directory.
inline std::string base_name(const std::string& path)
{
    return path.substr(last_component_start(path));
}

// --- interrupt.cpp: the run's guard against the signals that would end it.
bool signal_seen();
// The signals held back while the run changes what is on disk, so that
// the cleanup after a failure and the rename are never cut short.
void hold_signals();
void release_signals();
// While a device or FIFO is opened, which may wait for good: a signal ends
// the run at once.
void opening_special(bool opening);
// The device or FIFO being written: a signal makes it stop waiting.
void writing_special(int fd);
// From here a signal no longer makes the run fail; called with the signals
// held.
void conversion_stands();
// A pause of `ms` milliseconds that a signal ends, even one that comes
// just before it.
void pause_unless_signalled(long ms);
// While the input's lock is waited for, before the guard is armed: a
// signal ends the tool at once, with `line` (and its line end) first.
void end_wait_at_once(const char* line);
void wait_over();

// --- opening.cpp: one try at opening the output, its road chosen. EAGAIN,
// with nothing open or made, where what the name stands for changed under
// it: the caller looks again.
int open_once(output_state& state, output_file& out, const std::string& name, const file_identity& input,
              std::uint64_t size);
// The output's stream on `fd`, which it takes (closed on failure), and the
// identity of its file: 0 or an errno value.
int attach_stream(output_file& out, int fd);

// --- links.cpp: what the output's name leads to.
int look_up(output_state& state, const std::string& name, const struct stat* first, bool exists,
            const struct stat& seen, std::string& target, struct stat& old);
std::string where_now(const output_state& state, const std::string& path);

// --- temporary.cpp: the temporary, made in the directory `dir`, its
// rename into place, and the output's directory flushed after it.
int create_temporary(int dir, mode_t mode, std::string& name);
int rename_into_place(const output_state& state, output_file& out, int& second_name_stays);
int flush_directory(const output_state& state);

// --- attributes.cpp: what a replacement keeps of the file it replaces.
int set_mode(int fd, mode_t mode);
int keep_attributes(output_state& state, int fd, int old_file, const std::string& old_path,
                    const struct stat& old, bool& owner_kept);

// --- roads.cpp: the locks, and the outputs written where they are.
// A writer of ours holds its file's lock whole (exclusive) from before it
// changes a byte until its run ends; a reader shares it, so that it waits
// for such a writer, and a writer waits for the readers.
enum class lock_kind { shared, exclusive };
int take_lock(int fd, lock_kind kind);
void hold_conversion_lock(output_state& state, int fd);
bool still_named(const output_state& state, int fd, const std::string& base);
int lock_named_file(const output_state& state, const std::string& base, const file_identity& ours,
                    descriptor& lock, bool& vacant);
int unopened(output_file& out, int error);
int open_special(output_file& out, const std::string& name);
int open_direct(output_state& state, output_file& out, const std::string& target, const struct stat* old,
                std::uint64_t size);

// --- linux_extras.cpp, linux_file_systems.cpp: each a call beyond
// POSIX.1-2008 where the build has it, and what POSIX alone allows where
// it does not.
// Whether the kernel refuses to follow a link in a world-writable sticky
// directory that neither we nor the directory's owner own.
bool symlinks_protected();
// A directory that may only be searched, as a mere handle: -1 with errno
// EACCES where the host has no such handle.
int open_searchable_directory(const char* path);
// A handle on the file `base` in `dir` itself, not followed, that reads
// nothing of it: -1 with errno set where it cannot be had.
int open_file_handle(int dir, const std::string& base);
// The present path of the directory `dir`, empty where it cannot be known.
std::string path_of_directory(int dir);
// Whether the build can read and set access lists. Where it cannot, a
// replacement keeps none, and the old file's mode may show a list's mask
// for its group bits.
bool access_lists_known();
// The access list of the old file given to `fd`'s file, or none where it
// had none: 0 or an errno value.
int keep_access_list(int fd, int old_file, const std::string& old_path);
struct directory_facts {
    bool append_only = false;
    bool sticky = false;
    uid_t owner = 0;
};
directory_facts facts_of_directory(int dir);
bool is_mount_point(int dir, const std::string& base);
// Renames `from` to `to` in `dir` only while `to` has no file: EEXIST where
// it has one, ENOSYS where the host or the file system cannot refuse. Where
// `to` has been made but `from` stays beside it, a second name of the same
// file, 0 all the same, with `from_stays` the reason.
int rename_without_replacing(int dir, const std::string& from, const std::string& to, int& from_stays);
bool copies_on_write(int fd);
// Whether a flush of the directory `dir` may leave what it wrote in the
// disk's cache, so that the whole file system must be flushed for it to
// last (ext4 without a journal).
bool directory_flush_stays_cached(int dir);
// Room for `size` bytes of `fd`'s file, its size kept: 0, EOPNOTSUPP where
// nothing can be reserved, or another errno value.
int reserve_blocks(int fd, std::uint64_t size);
// The lock on `fd`'s file, taken if free: 0, EWOULDBLOCK, or ENOLCK where
// the host or the file system has no locks.
int try_lock(int fd, lock_kind kind);
// Everything of `fd`'s file system on the disk: 0 or an errno value.
int sync_file_system(int fd);
// Memory of the sample block: on huge pages (`huge`) or small ones, and
// faulted in as a write would, without a byte touched, where the host can.
void advise_pages(void* at, std::size_t length, bool huge);
bool can_populate();
void populate(void* at, std::size_t length);

}  // namespace host::posix
