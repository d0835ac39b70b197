// Everything that depends on the host: how paths are split, how the input's
// length is taken, how the sample block is obtained, how the input is read and
// the output written, and how an incomplete output is told apart from a device.
// host_posix.cpp serves POSIX hosts; host_portable.cpp uses nothing but the C
// standard library (plus 64-bit seeks on Windows) and serves everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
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
std::size_t last_component_start(std::string_view path);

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

// Writes both spans in order, all of them, or fails.
int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body);

// What the output was when it was opened, so that a failed run removes only
// the regular file it created or emptied, and never a device or a FIFO.
struct output_identity {
    bool regular = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
output_identity identify_output(std::FILE* output);
void remove_incomplete_output(const char* name, const output_identity& identity);

}  // namespace host
