// Where what the tool does differs by host, the tests say so here, once.
#pragma once

#include <string>

#if defined(_WIN32)
// Standard output and standard error are text streams: "\n" goes out as "\r\n".
inline const std::string line_end = "\r\n";
// A directory cannot be opened as a file at all.
inline std::string directory_input_message(const std::string& name)
{
    return "covox2svx: unable to input open file " + name;
}
inline constexpr bool posix_host = false;
#else
inline const std::string line_end = "\n";
// A directory opens, but has no samples to read (the POSIX layer says it is
// not a regular file; the stdio fallback finds no sensible length or read).
inline std::string directory_input_message(const std::string& name)
{
    return "covox2svx: " + name + ": ";
}
inline constexpr bool posix_host = true;
#endif

// For tests of what only POSIX hosts have: symlinks to devices, FIFOs,
// resource limits, signals, an empty argument vector, permission bits.
#define SKIP_UNLESS_POSIX()                                                      \
    do {                                                                         \
        if (!posix_host)                                                         \
            GTEST_SKIP() << "needs a POSIX host (devices, FIFOs, limits, signals)"; \
    } while (false)
