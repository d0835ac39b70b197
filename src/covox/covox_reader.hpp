// Covox sample files: 8-bit unsigned samples, 0x80 being the zero line, after
// a header of 128 bytes (.VMF), 16 bytes (.V8) or none. Nothing in a header is
// interpreted; the sample count is the file's length less the header.
#pragma once

#include "sample_data.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// The most samples an 8SVX file can hold: its FORM size, N + 40, is 32 bits.
inline constexpr std::uint64_t max_sample_count = 0xFFFFFFFFu - 40u;

// The body is read in pieces of this size and each piece is converted while
// it is still in cache, so the block is walked through memory only once.
inline constexpr std::size_t read_chunk = 1024 * 1024;

// 128, 16 or 0, chosen from the name alone, directory part included.
std::size_t covox_header_length(std::string_view name);

// What went wrong, and which fields of covox_read tell more.
enum class covox_failure {
    none,
    no_length,            // error: errno, or host::not_a_regular_file
    shorter_than_header,  // file_length
    too_many_samples,     // file_length
    no_buffer,            // file_length
    seek_failed,          // error
    read_failed,          // error; delivered: bytes read before it
    read_short,           // delivered: bytes read before the file ended
};

struct covox_read {
    sample_data data;
    covox_failure failure = covox_failure::none;
    int error = 0;
    std::uint64_t file_length = 0;
    std::uint64_t delivered = 0;
};

// `input` is open for binary reading and not yet read from.
covox_read read_covox_samples(std::FILE* input, std::size_t header_length);
