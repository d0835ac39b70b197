// Everything that depends on the host: how paths are split, how the input's
// length is taken, how the sample block is obtained and reached, how the
// input is read and the output written, and how the files are opened, how
// the output is made, put in place or removed, and guarded against
// interruption. Each host has its files in a folder of its own (posix/,
// windows/, dos/); streams/ is the layer for hosts that move bytes with
// nothing but C streams, and sign_bits.cpp serves every host whose block is
// plain memory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace host {

// DOS and Windows paths may use '\' and a drive's ':' as well as '/'; on POSIX
// hosts those are ordinary characters in a file name.
#if defined(_WIN32) || defined(__MSDOS__) || defined(__DJGPP__)
inline constexpr std::string_view path_separators = "/\\:";
#else
inline constexpr std::string_view path_separators = "/";
#endif

// Whether a line's names are shown as UTF-8: on POSIX terminals, and on
// Windows, whose host gives the console a line's UTF-8 as UTF-16. There the
// C1 controls (U+0080 to U+009F, CSI among them, which terminals act on)
// are control characters too. DOS shows a code page, whose bytes 0x80 to
// 0x9F are letters.
#if defined(__MSDOS__) || defined(__DJGPP__)
inline constexpr bool names_in_utf8 = false;
#else
inline constexpr bool names_in_utf8 = true;
#endif

// Whether EIO from a host's call means that the disk or drive failed. On
// Windows it also stands for every system error the host has no errno
// value of its own for, and so says nothing of the disk there (a drive not
// ready is ENODEV).
#if defined(_WIN32)
inline constexpr bool io_error_means_the_disk = false;
#else
inline constexpr bool io_error_means_the_disk = true;
#endif

// Offset of the last component of a path: the part after its last separator.
inline std::size_t last_component_start(std::string_view path)
{
    const std::size_t last = path.find_last_of(path_separators);
    return last == std::string_view::npos ? 0 : last + 1;
}

// The directory part of a path, separator included: empty for a bare name.
inline std::string directory_part(std::string_view path)
{
    return std::string(path.substr(0, last_component_start(path)));
}

// Where `path` holds a ':' that is not a drive's (as in C:), its offset; npos
// where it holds none. On Windows such a name is a stream of a file (NTFS's
// alternate data streams): the output beside it would be another stream of
// the same file, which no temporary can be renamed to. Elsewhere a ':' is
// an ordinary character, or (DOS) one that no file name holds.
inline std::size_t stream_colon(std::string_view path)
{
#if defined(_WIN32)
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::size_t drive = 0;
    // \\?\C:, \\.\C: and \??\C: (the system's own form) have their drive
    // after the prefix.
    if (path.size() >= 4 && separator(path[0]) && separator(path[3]) &&
        ((separator(path[1]) && (path[2] == '?' || path[2] == '.')) || (path[1] == '?' && path[2] == '?')))
        drive = 4;
    const std::size_t from = path.size() >= drive + 2 && letter(path[drive]) && path[drive + 1] == ':'
                                 ? drive + 2
                                 : 0;
    return path.find(':', from);
#else
    (void)path;
    return std::string_view::npos;
#endif
}

// Returned by input_length for something that is not a regular file (a
// directory, a pipe, a device): it has no length to take.
inline constexpr int not_a_regular_file = -1;

// Error codes below are 0 for success, an errno value, or not_a_regular_file.
int input_length(std::FILE* input, std::uint64_t& length);
int seek_input(std::FILE* input, std::uint64_t offset);
// Reads until `into` is full, the file ends or an error occurs; `got` counts
// the bytes delivered.
int read_input(std::FILE* input, std::span<std::uint8_t> into, std::size_t& got);

struct block_release {
    std::size_t size = 0;
    void operator()(std::uint8_t* data) const noexcept;
};
// One block for the whole body. Empty (null) when size is 0 or the memory
// cannot be had. Its bytes are touched only by the host's functions here
// (read_input, invert_sign_bits, write_output): on DOS its pointers hold
// linear addresses outside the program's segment, which neither a
// dereference nor a memcpy can reach.
using memory_block = std::unique_ptr<std::uint8_t[], block_release>;
memory_block obtain_block(std::size_t size);

// Unsigned samples to two's-complement signed, in place: the top bit of every
// byte of `piece`, a part of a block from obtain_block, inverted. The host
// does it because only the host can reach a block's bytes everywhere: on DOS
// they lie outside the program's own 64 KiB segment.
void invert_sign_bits(std::span<std::uint8_t> piece);

// What the pieces of a block read so far showed about its pages.
struct fault_state {
    bool small_pages = false;
};
// Faults `piece`, the next part of `block` to be read into, in with one call
// where the host has one, instead of a fault per page during the read. A
// large block starts on huge pages; where the host makes them slow (memory
// that a VM's balloon has given back costs a fault on the host as well), the
// rest of the block is put on small pages, which cost less there.
void fault_in(std::span<std::uint8_t> block, std::span<std::uint8_t> piece, fault_state& faults);

// Writes both spans in order, all of them, or fails.
int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body);

// What a file is, so that a run removes only what it made itself, and knows
// the input when it meets it again under the output's name.
struct file_identity {
    bool regular = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
file_identity identify(std::FILE* stream);

// Writes `line` and a line end to `stream`, standard output or error, and
// flushes it: 0 or an errno value. Names in the line are bytes as the host
// gave them; where a console takes text in another form (Windows), the host
// shows them there as the names they are.
int write_line(std::FILE* stream, std::string_view line);

// What a host says of a wait for another program to let go of the file a
// run is to read or replace (a lock held elsewhere), so that a wait is
// never silent: `waiting`, once, when it has lasted about a second; and
// `interrupted`, with its line end, should a signal end the wait before the
// run's guard is armed (arm_interrupt), so that the run's last line is
// never its waiting line. Set by the driver, for each file in turn, before
// the host opens it, and kept alive until the next; a null says nothing.
// Only POSIX hosts wait so (DOS has no locks; Windows refuses a file held,
// or tries it again for a moment), and only they are given them.
#if defined(_WIN32) || defined(__MSDOS__) || defined(__DJGPP__)
inline constexpr bool waits_for_locks = false;
#else
inline constexpr bool waits_for_locks = true;
#endif
struct wait_lines {
    const char* waiting = nullptr;
    const char* interrupted = nullptr;
};
inline wait_lines lock_wait;

// Before anything else. A standard descriptor that is closed is opened on the
// null device, so that no file of the run can take its number; a broken pipe
// or a file-size limit makes a write fail instead of killing the run.
// 0 or an errno value.
int prepare_process();

// The input, for binary reading, opened without waiting on a FIFO or a
// device (which it then refuses as not a regular file), and read under a
// lock that a run writing the file excludes, where the host has one, so
// that no run converts what another is still writing: the lock goes with
// the stream's close. Null on failure.
std::FILE* open_input(const char* name);

// How the output reaches the disk.
enum class output_way {
    created,   // a new file: written as a temporary beside it, renamed once complete
    replaced,  // an existing file, or a symlink's target: the same, keeping its mode
    in_place,  // the input itself: the same, flushed to the disk around the rename
    direct,    // a device or FIFO, or a file that no temporary can replace: written where it is
};

// What failed, for the message. `reserve`: a file written where it is could
// not be given room for the whole conversion, and is as it was. `superseded`:
// a file written where it is is no longer the one under the name (moved,
// removed or replaced meanwhile). `remove_old`: the file the conversion
// replaced, renamed aside (DOS), was not removed cleanly.
// `remove_temporary`: the temporary's name, once the output had its own,
// could not be removed.
enum class output_step { open, keep_mode, reserve, write, close, flush, rename, superseded, remove_old,
                         remove_temporary };

// What a run that failed leaves on disk, as the host found it: one of a
// few states, the same on every host, with the one name it concerns where
// that is not the file written (the old file left aside) and the reason,
// where there is one. The driver turns it into words.
enum class left_state {
    as_it_was,           // the file under the name, or its absence, is as it was
    temporary_stays,     // as it was, but the temporary could not be removed: `error`
    made_and_stays,      // nothing was written, but the file the run made stays
    incomplete,          // written where it is (a device, a FIFO, a file that was there), incomplete
    removed,             // the output the run made, finished or not, was removed
    removed_name_taken,  // the finished output was removed; another's file has the name now
    stays,               // the output the run made could not be removed: `error`
    apart,               // the file it replaces is left as `name`, and the conversion as written
    unsure,              // which file has the name cannot be told: the conversion is under
                         // it or as written, and the file it replaces (`name`, where
                         // there is one) under it or as `name`
    conversion_stands,   // the conversion stands under its name all the same (and as
                         // `name` too, where a temporary's name is left beside it)
    told,                // the failure's own words say what became of the file
    // An open that failed, where the host has more to say than its errno
    // value: nothing was written, for one of these reasons.
    refused_for,         // for the reason `error`
    name_too_long,       // its full name would be longer than the system allows
    directory_too_long,  // no temporary's name fits in its directory
    directory_full,      // its directory has no free entry for the temporary
    in_use,              // another program holds it open, and lets nobody replace it
    made_empty_stays,    // it was made, empty, and cannot be removed
};

struct left_on_disk {
    left_state state = left_state::as_it_was;
    std::string name;
    int error = 0;
};

struct output_file {
    std::FILE* stream = nullptr;
    output_way way = output_way::created;
    output_step step = output_step::open;
    std::string written;      // the temporary, or the output itself when direct
    file_identity identity;   // of `written`
    std::string target;       // what the temporary is renamed to
    // Set by the host where the open fails, where the conversion stands
    // despite an error on the way there, and by discard_output.
    left_on_disk left;
};

// What a failure leaves once the host has closed the output and removed
// what it could of a file this run made (`removal`: 0, or the removal's
// errno value, which goes with it), as every host tells it: what is written
// where it is (a device, a FIFO, a file that was there) is never removed,
// and is as it was until its first byte; the old file is as it was where a
// temporary was to replace it; else the output is removed or not.
inline void left_after_removal(output_file& out, int removal)
{
    const bool unwritten = out.step == output_step::open || out.step == output_step::reserve;
    const bool replacing = out.way == output_way::replaced || out.way == output_way::in_place;
    out.left.error = removal;
    if (out.step == output_step::superseded)
        out.left.state = left_state::told;
    else if (out.way == output_way::direct && unwritten)
        out.left.state = left_state::as_it_was;
    else if (!out.identity.regular || out.way == output_way::direct)
        out.left.state = left_state::incomplete;
    else if (replacing)
        out.left.state = removal == 0 ? left_state::as_it_was : left_state::temporary_stays;
    else
        out.left.state = removal == 0 ? left_state::removed : left_state::stays;
}

// Closes the output's stream, where a buffered or deferred write error comes
// out: flushed and checked first, as a C library's fclose need not report
// what its flush met (wine's does not). 0 or an errno value (EIO where the C
// library sets none).
inline int close_output_stream(output_file& out)
{
    std::FILE* const stream = out.stream;
    out.stream = nullptr;
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::fclose(stream);
        return error;
    }
    errno = 0;
    if (std::fclose(stream) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

// Opens the output `name` for the conversion of `input_name`, whose file is
// `input`, `size` bytes in all (a host that writes a file where it is
// reserves that room before it empties anything). 0, or an errno value with
// `out.step` saying where; with no stream open, nothing was written, and
// `out.left` is as it was, or one of the refusals where the host has more
// to say than the errno value (a file made empty that stays among them).
int open_output(output_file& out, const std::string& name, const char* input_name,
                const file_identity& input, std::uint64_t size);
// Closes the output and puts it in its place: from a 0 on, the conversion
// stands. Otherwise an errno value, with `out.step` saying where; where
// the conversion stands all the same, `out.left` says so, and there is
// nothing to discard.
int commit_output(output_file& out);
// After any other failure once the output was opened: closes it and
// removes what was written, if that is a regular file this run made (never
// one that was there before the run), and says in `out.left` what is left.
void discard_output(output_file& out);

// From before the output is opened until the run is over, the signals that
// would end it are caught: one that comes before the conversion stands makes
// the run fail (the writer sees it between pieces), one that comes after it
// takes its course once the success line is out. While a device or FIFO is
// opened or written, a call may never return: where the host cannot make it
// return, the handler itself writes `before_writing` or `while_writing` to
// standard error and ends the run with status 1 (POSIX needs only the first,
// as it makes a write stop waiting). Both strings must outlive the guard.
// Signals that were ignored when the tool started stay ignored. The run
// ends the process once disarmed: what else the guard set stays set (a
// caller that goes on after a run keeps its own handlers itself).
void arm_interrupt(const char* before_writing, const char* while_writing);
void disarm_interrupt();
// Whether one of those signals came before the conversion stood.
bool interrupted();

}  // namespace host
