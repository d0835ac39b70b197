// The names of the files beside the output on DOS, in one place for
// temporary.cpp, which makes and probes them, and for the tests, which
// reckon how deep a directory may be for them: the temporary's, which DOS
// makes (function 5Ah) with `temporary_name_length` characters and no
// extension, and the old file's name aside, the temporary's own with
// `aside_extension`, which DOS's temporaries never have. Nothing here
// needs a DOS header, so that a test built for another host can take it.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::dos_host {

inline constexpr std::size_t temporary_name_length = 8;
inline constexpr std::string_view aside_extension = ".OLD";

}  // namespace host::dos_host
