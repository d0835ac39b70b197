/*
 * Picks a header length from a file's name and loads what follows the header into one block,
 * converting the samples on the way. The length is checked and the block obtained before the seek;
 * then the body is read piece by piece, each piece converted right after its read. The first
 * failure ends the work and is returned in the result.
 */
#include "covox/covox_reader.hpp"

#include <algorithm>

std::size_t covox_header_length(std::string_view name)
{
    // Matches anywhere in the name but only in these spellings: "a.vmf.bak" gives 128, "a.Vmf"
    // gives 0.
    const auto has = [name](std::string_view s) { return name.find(s) != std::string_view::npos; };
    if (has(".VMF") || has(".vmf"))
        return 128;
    if (has(".V8") || has(".v8"))
        return 16;
    return 0;
}

covox_read read_covox_samples(std::FILE* input, std::size_t header_length)
{
    covox_read r;
    if (int e = host::input_length(input, r.file_length); e != 0) {
        r.failure = covox_failure::no_length;
        r.error = e;
        return r;
    }
    if (r.file_length < header_length) {
        r.failure = covox_failure::shorter_than_header;
        return r;
    }
    // The check above keeps this unsigned subtraction from wrapping.
    const std::uint64_t n = r.file_length - header_length;
    // Refused before anything is allocated or read, however large the file.
    if (n > max_sample_count || n > SIZE_MAX) {
        r.failure = covox_failure::too_many_samples;
        return r;
    }
    const auto size = static_cast<std::size_t>(n);
    r.data.block = host::obtain_block(size);
    // A file that is all header is valid: it needs no block and gives zero samples.
    if (size > 0 && !r.data.block) {
        r.failure = covox_failure::no_buffer;
        return r;
    }
    if (int e = host::seek_input(input, header_length); e != 0) {
        r.failure = covox_failure::seek_failed;
        r.error = e;
        return r;
    }
    std::uint8_t* const block = r.data.block.get();
    host::fault_state faults;
    std::size_t done = 0;
    while (done < size) {
        const std::span<std::uint8_t> piece(block + done, std::min(read_chunk, size - done));
        host::fault_in({block, size}, piece, faults);
        std::size_t got = 0;
        const int e = host::read_input(input, piece, got);
        host::invert_sign_bits(piece.first(got));
        done += got;
        if (e != 0 || got < piece.size()) {
            r.failure = e != 0 ? covox_failure::read_failed : covox_failure::read_short;
            r.error = e;
            r.delivered = done;
            return r;
        }
    }
    r.data.sample_count = static_cast<std::uint32_t>(size);
    return r;
}
