// The host interface: everything that depends on the host. Each host has
// its folder (posix/, windows/, dos/), and every part of the interface is
// in the file of the same name on every host that has it; a host that has
// nothing of its own for a part takes the C-streams layer's file of that
// name (streams/), or sign_bits.cpp here, which serves every host whose
// sample block is plain memory:
//
//   traits.hpp     traits: what sets a host's names and errors apart
//   process.cpp    prepare_process
//   input.cpp      open_input, identify, stream_colon, input_refusal
//   length.cpp     input_length, seek_input     (streams/: the portable twin)
//   read.cpp       obtain_block, block_release, fault_in, read_input
//                                               (streams/: Windows, the twin)
//   sign_bits.cpp  invert_sign_bits             (here: POSIX, Windows)
//   write.cpp      write_output                 (streams/: the twin)
//   line.cpp       write_line                   (streams/: POSIX)
//   output.cpp     open_output, commit_output, discard_output
//   interrupt.cpp  arm_interrupt, disarm_interrupt, interrupted
//
// The portable twin is the POSIX tool built with -DCOVOX2SVX_PORTABLE_IO=ON:
// the streams/ files for the bytes, the POSIX ones for the rest.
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

// What sets a host's names and errors apart, given by its traits.hpp.
struct host_traits {
    // What separates a path's components: on POSIX hosts '\' and ':' are
    // ordinary characters in a file name.
    std::string_view path_separators;
    // Whether a line's names are shown as UTF-8, where the C1 controls
    // (U+0080 to U+009F, CSI among them, which terminals act on) are control
    // characters too; else in a code page, whose bytes 0x80 to 0x9F are
    // letters.
    bool names_in_utf8;
    // Whether EIO from a host's call means that the disk or drive failed.
    bool io_error_means_the_disk;
    // Whether an open may wait for another program to let go of the file,
    // and say so: only then does the driver fill in `opening` below.
    bool waits_for_locks;
};

}  // namespace host

#if defined(_WIN32)
#include "host/windows/traits.hpp"
#elif defined(__MSDOS__) || defined(__DJGPP__)
#include "host/dos/traits.hpp"
#else
#include "host/posix/traits.hpp"
#endif

namespace host {

// Offset of the last component of a path: the part after its last separator.
inline std::size_t last_component_start(std::string_view path)
{
    const std::size_t last = path.find_last_of(traits.path_separators);
    return last == std::string_view::npos ? 0 : last + 1;
}

// The directory part of a path, separator included: empty for a bare name.
inline std::string directory_part(std::string_view path)
{
    return std::string(path.substr(0, last_component_start(path)));
}

// Where `path` holds a ':' that is not a drive's (as in C:), and so names a
// stream of a file (Windows: NTFS's alternate data streams), its offset;
// npos where it holds none, and on a host whose names are never streams.
std::size_t stream_colon(std::string_view path);
// Why `name` is refused as an input before it is opened, in the host's
// words (a stream of a file, on Windows): null where it is not.
const char* input_refusal(std::string_view name);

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

// The most write_output hands the system at once on POSIX and Windows and
// in the portable twin, so that an interruption is seen between pieces (one
// write of a whole large body was measured slower on Linux than the same
// bytes in pieces of this size). DOS moves at most most_per_call
// (dos_host.hpp) a call.
inline constexpr std::size_t write_piece = 1024 * 1024;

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

// The file the driver is about to have the host open, for a host whose
// open may say more than the driver does (POSIX says so, on standard
// error, when a wait for a lock that another program holds lasts about a
// second, and goes on waiting): the program's name to begin that line with,
// the file's name, and `interrupted`, with its line end, the run's last
// line should a signal end such a wait before the run's guard is armed
// (arm_interrupt). Set by the driver before each open, where the host's
// traits say that it waits so, kept alive until the next, and emptied when
// the run ends.
struct opening_file {
    const char* prog = nullptr;
    const char* name = nullptr;
    const char* interrupted = nullptr;
};
inline opening_file opening;

// Before anything else: what the host sets up for a run, where it has
// anything to (POSIX opens a closed standard descriptor on the null device,
// so that no file of the run can take its number, and has a broken pipe or
// a file-size limit fail a write instead of killing the run). Null, or why
// the run cannot go on, in the host's words.
const char* prepare_process();

// The input, for binary reading, opened without waiting on a FIFO or a
// device (which it then refuses as not a regular file), and read under a
// lock that a run writing the file excludes, where the host has one, so
// that no run converts what another is still writing: the lock goes with
// the stream's close. Null on failure.
std::FILE* open_input(const char* name);

// The output's road: how it reaches the disk.
enum class output_road {
    created,   // a new file: written as a temporary beside it, renamed once complete
    replaced,  // an existing file, or a symlink's target: the same, keeping its mode
    in_place,  // the input itself: the same, flushed to the disk around the rename
    direct,    // a device or FIFO, a file that no temporary can replace, or a new file that
               // none can be renamed to (an append-only directory): written where it is
};

// What failed, for the message: the steps whose words the driver gives, and
// `own`, a step of one host's own, whose words the host gives in
// `step_words`. Every host opens, writes, closes, flushes and renames; a
// host takes the other two where it has them (keep_mode: POSIX and DOS;
// reserve: a file written where it is, on POSIX), as what a failure leaves
// turns on them. `reserve`: a file written where it is could not be given
// room for the whole conversion, and is as it was.
enum class output_step { open, keep_mode, reserve, write, close, flush, rename, own };

// What a run that failed leaves on disk, as the host found it: one of the
// states that every host tells (what left_after_removal gives, and the
// conversion that stands despite an error), with the reason, where there is
// one, for the file written. The driver turns it into words. A host's own
// cases come with their words, which the host makes.
enum class left_state {
    as_it_was,           // the file under the name, or its absence, is as it was
    temporary_stays,     // as it was, but the temporary could not be removed: `error`
    incomplete,          // written where it is (a device, a FIFO, a file that was there), incomplete
    removed,             // the output the run made, finished or not, was removed
    stays,               // the output the run made could not be removed: `error`
    conversion_stands,   // the conversion stands under its name all the same, and
                         // `words`, where the host has more to say, follow that
    told,                // the failure's own words say what became of the file
    in_host_words,       // `words` say it: "; " and what is left, as the host tells it
    refused,             // an open that failed, where the host has more to say than its
                         // errno value: nothing was written, for the reason `words`
};

struct left_on_disk {
    left_state state = left_state::as_it_was;
    int error = 0;
    std::string words;
};

struct output_file {
    std::FILE* stream = nullptr;
    output_road road = output_road::created;
    output_step step = output_step::open;
    std::string written;      // the temporary, or the output itself when direct
    file_identity identity;   // of `written`
    std::string target;       // what the temporary is renamed to
    // For output_step::own: what went wrong, in the host's words (its
    // reason in them, where it has one), to follow "prog: name: ". What
    // became of the file is told by `left`, or, where that is `told`, by
    // these words alone.
    std::string step_words;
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
    const bool replacing = out.road == output_road::replaced || out.road == output_road::in_place;
    out.left.error = removal;
    if (out.step == output_step::own)
        out.left.state = left_state::told;
    else if (out.road == output_road::direct && unwritten)
        out.left.state = left_state::as_it_was;
    else if (!out.identity.regular || out.road == output_road::direct)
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
// `out.left` is as it was, or `refused` where the host has more to say
// than the errno value (its words may tell of a file made empty that
// stays).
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
