// The lines of a run: made from a format, and shown as one line each.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

[[gnu::format(printf, 1, 0)]] std::string vformat_line(const char* format, std::va_list args);

// A line of text made now, from a format with the program name and file
// names in it.
[[gnu::format(printf, 1, 2)]] std::string format_line(const char* format, ...);

// A line as it is shown: a control character (a name may hold a line end)
// as a C escape, so that every line of the run is one line and no name
// speaks to the terminal. Where names are shown as UTF-8, the C1 controls
// are escaped too, byte by byte, and so is a byte of their range that is
// no part of a UTF-8 character (an 8-bit terminal takes 0x9B for CSI); any
// other character, and any other byte, is shown as it is.
std::string one_line(std::string_view text);
