// Everything that depends on the host: how paths are split, how the input's
// length is taken, how the sample block is obtained, how the input is read and
// the output written (host_posix.cpp on POSIX hosts; host_portable.cpp, which
// needs only C streams, elsewhere), and how the output file is made, replaced,
// removed and guarded against interruption (host_output.cpp, for POSIX and
// Windows).
#pragma once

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

// Offset of the last component of a path: the part after its last separator.
inline std::size_t last_component_start(std::string_view path)
{
    const std::size_t last = path.find_last_of(path_separators);
    return last == std::string_view::npos ? 0 : last + 1;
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
// cannot be had.
using memory_block = std::unique_ptr<std::uint8_t[], block_release>;
memory_block obtain_block(std::size_t size);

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

// What a file was when it was opened, so that a failed run removes only the
// regular file it created or emptied, and never a device or a FIFO.
struct file_identity {
    bool regular = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    unsigned mode = 0;
};
file_identity identify(std::FILE* stream);

// Where the output goes. When its name refers to the input itself, the
// conversion is written to a new temporary file beside it and renamed over it
// only once complete, so that a failure leaves the input as it was.
struct output_plan {
    std::string target;  // the file finally replaced or written
    bool via_temporary = false;
};
output_plan plan_output(const std::string& output_name, const char* input_name,
                        const file_identity& input);
// A new file in the directory of `target`, open for binary writing, with the
// input's permissions; null on failure.
std::FILE* create_temporary_beside(const std::string& target, const file_identity& input,
                                   std::string& temporary_name);
// Puts `from` in the place of `to`, replacing it. 0 or an errno value.
int replace_file(const std::string& from, const std::string& to);
void remove_incomplete_output(const char* name, const file_identity& identity);

// A file-size limit makes writes fail with EFBIG instead of killing the run.
void ignore_file_size_signal();

// From just before the output is opened until it is closed (and renamed),
// SIGINT, SIGTERM and SIGHUP end the run: the incomplete output is removed
// (a regular file only, checked as remove_incomplete_output checks it), the
// prepared message is written to standard error, and the status is 1. On
// POSIX hosts the signal handler does this itself, with async-signal-safe
// calls only; on Windows, where Ctrl-C and Ctrl-Break arrive on a thread of
// their own and an open file cannot be removed, they raise a flag that the
// writer sees between pieces, and the run fails as after a write error.
// Signals that were ignored when the tool started stay ignored.
void guard_output_opening();
// The open has been tried. `remove` is what to remove if a signal comes (null
// for nothing); both strings must outlive the guard. A signal that came
// while the output was being opened takes effect here.
void guard_output_opened(const char* remove, const file_identity& identity, const char* message);
// Closed (and renamed): from here on the signals do what they did before.
void guard_output_done();
// Whether one of those signals has come while the output was open.
bool interrupted();

}  // namespace host
