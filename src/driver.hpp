// The command line: covox2svx covox_file samples_per_second
#pragma once

#include <optional>
#include <string_view>

// The rate as "%d" reads it: optional white space, an optional sign, digits,
// anything after them ignored. Digits beyond what an int holds wrap instead of
// overflowing, so the value modulo 65,536, all the header keeps, is exact.
// Empty when there are no digits.
std::optional<int> parse_rate(std::string_view text);

// The whole run; returns the exit status.
int covox2svx_main(int argc, char* argv[]);
