// Where what the tool does differs by host, the tests say so here, once.
#pragma once

#include <string>

#if defined(_WIN32)
// Standard output and standard error are text streams: "\n" goes out as "\r\n".
inline const std::string line_end = "\r\n";
// A directory cannot be opened as a file at all.
inline std::string special_input_message(const std::string& name)
{
    return "covox2svx: unable to input open file " + name;
}
inline constexpr bool posix_host = false;
#else
inline const std::string line_end = "\n";
// A directory or FIFO opens, but has no samples to read (the POSIX layer
// says it is not a regular file; the stdio fallback finds no sensible length
// or read).
inline std::string special_input_message(const std::string& name)
{
    return "covox2svx: " + name + ": ";
}
inline constexpr bool posix_host = true;
#endif

// Names that the path rules read differently by host: the argument typed,
// the file it names and the output file (both relative to the current
// directory), and the output's name as the success line gives it.
struct host_path_case {
    const char* argument;
    const char* input_file;
    const char* output_file;
    const char* printed;
};
#if defined(_WIN32)
// '\' and a drive's ':' end the directory part.
inline constexpr host_path_case host_path_cases[] = {
    {"SOUNDS.OLD\\BELL.VMF", "SOUNDS.OLD\\BELL.VMF", "SOUNDS.OLD\\BELL.iff", "SOUNDS.OLD\\BELL.iff"},
    {"C:BELL.V8", "BELL.V8", "BELL.iff", "C:BELL.iff"},
};
#else
// Both are ordinary characters in a file name.
inline constexpr host_path_case host_path_cases[] = {
    {"SOUNDS.OLD\\BELL.VMF", "SOUNDS.OLD\\BELL.VMF", "SOUNDS.iff", "SOUNDS.iff"},
    {"C:BELL.V8", "C:BELL.V8", "C:BELL.iff", "C:BELL.iff"},
};
#endif

// For tests of what only POSIX hosts have: symlinks to devices, FIFOs,
// resource limits, signals, an empty argument vector, permission bits.
#define SKIP_UNLESS_POSIX()                                                      \
    do {                                                                         \
        if (!posix_host)                                                         \
            GTEST_SKIP() << "needs a POSIX host (devices, FIFOs, limits, signals)"; \
    } while (false)
