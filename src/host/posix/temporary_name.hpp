// The name of the temporary on POSIX hosts: the prefix, which hides it and
// says what left it, then `temporary_letters` letters and digits drawn by
// create_temporary (temporary.cpp). The tests know it by these too.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::posix {

inline constexpr std::string_view temporary_prefix = ".covox2svx-";
inline constexpr std::size_t temporary_letters = 8;

}  // namespace host::posix
