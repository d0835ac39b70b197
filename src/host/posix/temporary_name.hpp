// The name of the temporary on POSIX hosts: the prefix, which hides it and
// says what left it, then `temporary_letters` letters and digits drawn by
// create_temporary (temporary.cpp). The tests know it by these too.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::posix {

inline constexpr std::string_view temporary_prefix = ".covox2svx-";
inline constexpr std::size_t temporary_letters = 8;
// How many names create_temporary draws before it gives up (EEXIST): each
// one already taken is another run's temporary, one left behind by a run
// that was stopped, or another program's file.
inline constexpr int temporary_attempts = 100;

}  // namespace host::posix
