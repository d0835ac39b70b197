// IFF 8SVX output: one FORM of type 8SVX holding a VHDR voice header and a
// BODY of signed 8-bit samples. Every number is big-endian, whatever the host.
#pragma once

#include "sample_data.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

inline constexpr std::size_t svx_header_size = 48;
using svx_header = std::array<std::uint8_t, svx_header_size>;

// Offsets of the four fields that change from run to run.
inline constexpr std::size_t form_size_offset = 4;
inline constexpr std::size_t one_shot_hi_samples_offset = 20;
inline constexpr std::size_t samples_per_sec_offset = 32;
inline constexpr std::size_t body_size_offset = 44;

// The header with those four fields zero.
inline constexpr svx_header svx_header_template = {
    'F', 'O', 'R', 'M', 0, 0, 0, 0,  // FORM, size N + 40
    '8', 'S', 'V', 'X',              // form type
    'V', 'H', 'D', 'R', 0, 0, 0, 20,  // VHDR, 20 bytes
    0, 0, 0, 0,                      // oneShotHiSamples: N
    0, 0, 0, 0,                      // repeatHiSamples: none
    0, 0, 0, 32,                     // samplesPerHiCycle
    0, 0,                            // samplesPerSec: the rate
    1,                               // ctOctave
    0,                               // sCompression: none
    0, 1, 0, 0,                      // volume: 1.0 in 16.16 fixed point
    'B', 'O', 'D', 'Y', 0, 0, 0, 0,  // BODY, size N
};

// The input's name with ".iff" in place of everything from the first '.' of
// its last path component, or appended where that component has none.
std::string make_iff_name(std::string_view covox_file);

// The rate is kept modulo 65,536 (a rate of -1 gives FF FF).
svx_header build_svx_header(std::uint32_t sample_count, int samples_per_second);

// Header and samples, nothing after them: no pad byte after an odd body.
// Returns 0 or an errno value. The stream is left open.
int write_svx_file(std::FILE* output, const sample_data& data, int samples_per_second);
