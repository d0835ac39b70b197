// The name of the temporary on Windows, in one place for temporary.cpp,
// which makes it, and for the tests, which look for it: the prefix, the
// run's process id and the attempt's number in decimal with the separator
// between them, and the suffix ("covox2svx-1234-0.tmp"). Nothing here needs
// <windows.h>, so that a test can take it as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host::windows {

inline constexpr std::string_view temporary_prefix = "covox2svx-";
inline constexpr std::string_view temporary_separator = "-";
inline constexpr std::string_view temporary_suffix = ".tmp";
// How many names a run tries, numbered from 0, before it gives up: one
// that is taken was left by an earlier process of the same id that was
// ended from outside, or made by another program.
inline constexpr unsigned temporary_attempts = 100;

// The fewest characters a temporary's name can have: a process id and an
// attempt's number of one digit each.
inline constexpr std::size_t shortest_temporary_name =
    temporary_prefix.size() + 1 + temporary_separator.size() + 1 + temporary_suffix.size();

// The name of a temporary of process `process` at attempt `attempt`.
inline std::string temporary_name(unsigned long process, unsigned attempt)
{
    return std::string(temporary_prefix)
        .append(std::to_string(process))
        .append(temporary_separator)
        .append(std::to_string(attempt))
        .append(temporary_suffix);
}

}  // namespace host::windows
