// What the DOS host's files share. The program has one 64 KiB segment for
// code, data, heap and stack, so the sample block is memory that DOS
// allocates beyond it (up to what conventional memory holds), and its
// pointers hold linear addresses. Only read.cpp, sign_bits.cpp and
// write.cpp touch its bytes: DOS reads into it and writes from it through
// segment:offset addresses in normal form, and the sign bits are inverted
// through a segment register, so every access stays within a segment's
// 64 KiB, as real mode on a real processor requires. interrupt.cpp keeps
// the state of the breaks, in which commit_output (output.cpp) marks where
// the conversion stands.
#pragma once

#include "host/host.hpp"

#include "dos.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace host::dos_host {

// The most one DOS call moves from an address in normal form (offset below
// 16) without leaving its segment.
inline constexpr std::uint32_t most_per_call = 0xFFF0;

inline std::uint32_t linear_of_block(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

inline int handle_of(std::FILE* f)
{
    return fileno(f);
}

// Set by commit_output once the conversion stands, so that a break from
// then on no longer fails the run (interrupted); reset by arm_interrupt.
extern bool complete;
// The count of breaks as the renames that make the conversion stand begin:
// any more by the time the guard is disarmed end the run then.
extern std::uint16_t breaks_at_completion;

// The output's stream on `handle`, for `written` (output.cpp). `made`: the
// run created `written`, and removes it if it cannot go on.
int attach_stream(output_file& out, int handle, const std::string& written, bool made);

// The files beside the output (temporary.cpp). The name the old file is
// renamed to, beside the temporary, while the conversion takes its name.
std::string aside_name(const std::string& temporary);
// The temporary that the conversion is written to, beside the output
// `name`, for out.road, created or one that replaces a file.
int create_temporary(output_file& out, const std::string& name);

// What DOS shows of a name. A call that failed did nothing, but one whose
// error was answered Ignore may have done its work or not: this is how the
// run finds out. A look that itself fails (a drive gone) says nothing:
// such a file is neither removed on a guess nor left unnamed in the line.
enum class seen : std::uint8_t { present, absent, unknown };
seen look(const std::string& name);

// What is left, or why the output was refused, in the DOS host's words,
// made from a format as the driver makes its lines.
[[gnu::format(printf, 3, 4)]] void say_left(output_file& out, left_state state, const char* format, ...);
// The file it replaces is left as `aside`, and the conversion as written.
void left_apart(output_file& out, const std::string& aside);
// The file it replaced, renamed `aside`, could not be removed (DOS's
// `error`): the step of DOS's own that failed once the conversion stood.
void old_not_removed(output_file& out, const std::string& aside, int error);
// Which file has the name cannot be told: the conversion is under it or
// as written, and the file it replaces (`aside`, where there is one) under
// it or aside.
void left_unsure(output_file& out, const std::string& aside);

}  // namespace host::dos_host
