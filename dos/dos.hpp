// The DOS calls (INT 21h) that the C library here and the tool's DOS host
// are made of. Every function returns 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

struct registers {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
};

// INT 21h with `r`, which holds what DOS left in the registers afterwards.
// True when DOS set the carry flag (AX then holds its error code), or when
// a critical error came that the handler could only answer Ignore.
bool call(registers& r);
// Whether the last call failed only on the handler's record: DOS went on
// with it, and may have done its work.
bool last_error_ignored();

// The program's one segment: code, data, heap and stack.
std::uint16_t own_segment();

// Memory is reached by linear address (segment * 16 + offset). A pointer
// into the program's own segment is an offset in it; a block from
// allocate() lies outside it, and its pointers hold its linear address.
inline std::uint32_t linear_of(const void* near)
{
    return (std::uint32_t{own_segment()} << 4) + static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(near));
}

// A DOS error code as an errno value, the one a critical error stood behind
// included.
int error_of(std::uint16_t dos_error);

// Handles and names.
enum class access : std::uint8_t { read = 0, write = 1 };
int open(const char* name, access how, int& handle);
int create(const char* name, int& handle);       // an existing file is emptied
// `path` holds a directory part ("", "C:", "SOUNDS\") and room for 13 more
// bytes; DOS appends the new file's name to it.
int create_temporary(char* path, int& handle);
int close(int handle);
int remove(const char* name);
int rename(const char* from, const char* to);
// The data of the file open as `handle` and its directory entry written to
// the disk, where DOS still holds them in its buffers: the error a write of
// them meets, or 0.
int commit(int handle);
// Every buffer DOS holds written to the disk (function 0Dh, disk reset),
// and, where a disk cache keeps writes back (SMARTDRV), its own: what
// renames and removals changed of directories and the FAT.
void flush_buffers();
// The full name DOS gives a path: drive, directories, capitals (INT 21h 60h).
// DOS documents a 128-byte buffer, but FreeDOS writes 129 bytes for a name
// of 128 characters: the buffer has room for twice what is documented. A
// name longer than the documented 127 characters, which other calls then
// refuse or cut, fails with ENAMETOOLONG.
inline constexpr std::size_t longest_full_name = 127;
using full_name_buffer = char[2 * (longest_full_name + 1)];
int true_name(const char* name, full_name_buffer& full);
int attributes(const char* name, std::uint16_t& attributes);
int set_attributes(const char* name, std::uint16_t attributes);
inline constexpr std::uint16_t read_only = 0x01;
inline constexpr std::uint16_t hidden_system = 0x06;
// Read-only, hidden, system, archive: what a file of the user's may carry.
inline constexpr std::uint16_t kept_attributes = 0x27;

// Bytes; `linear` may lie anywhere below 1 MiB, count at most 0xFFF0.
int read(int handle, std::uint32_t linear, std::uint16_t count, std::uint16_t& got);
int write(int handle, std::uint32_t linear, std::uint16_t count, std::uint16_t& put);
enum class whence : std::uint8_t { start = 0, current = 1, end = 2 };
int seek(int handle, std::int32_t offset, whence from, std::uint32_t& position);
// IOCTL information: bit 7 set for a device.
int device_info(int handle, std::uint16_t& info);
inline constexpr std::uint16_t is_device = 0x80;

// Memory outside the program's segment, in paragraphs of 16 bytes.
int allocate(std::uint16_t paragraphs, std::uint16_t& segment);
int release(std::uint16_t segment);

// Asks DOS whether a key is waiting, which is where it notices Ctrl-C or
// Ctrl-Break even with BREAK OFF.
void check_break();

[[noreturn]] void terminate(std::uint8_t status);

}  // namespace dos

// Shared with machine.S.
extern "C" {
extern volatile std::uint8_t dos_break_action;
extern volatile std::uint16_t dos_break_count;
extern volatile std::uint8_t dos_critical_seen;
extern volatile std::uint16_t dos_critical_code;
void dos_break_handler();
void dos_critical_handler();
void dos_far_invert(std::uint32_t segment, std::uint32_t offset, std::uint32_t count);
std::uint32_t dos_far_peek(std::uint32_t segment, std::uint32_t offset);
}
