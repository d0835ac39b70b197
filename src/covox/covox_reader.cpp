#include "covox/covox_reader.hpp"

#include <algorithm>
#include <cstring>

namespace {

// The body is read in pieces of this size and each piece is converted while
// it is still in cache, so the block is walked through memory only once.
constexpr std::size_t read_chunk = 1024 * 1024;

}  // namespace

std::size_t covox_header_length(std::string_view name)
{
    const auto has = [name](std::string_view s) { return name.find(s) != std::string_view::npos; };
    if (has(".VMF") || has(".vmf"))
        return 128;
    if (has(".V8") || has(".v8"))
        return 16;
    return 0;
}

#if defined(__GNUC__)
// 64 bytes a step as two generic 32-byte vectors, which the compiler lowers to
// what the target has (four SSE2 or two AVX2 operations on x86-64): at the
// speed of memory, and well under a quarter of an instruction per sample.
typedef std::uint8_t sample_lanes __attribute__((vector_size(32)));
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
#endif
void invert_sign_bits(std::span<std::uint8_t> bytes)
{
    std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
#if defined(__GNUC__)
    // memcpy keeps it free of alignment and aliasing trouble and compiles to
    // plain unaligned loads and stores.
    constexpr std::size_t step = 2 * sizeof(sample_lanes);
    for (; left >= step; p += step, left -= step) {
        sample_lanes a, b;
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, p + sizeof a, sizeof b);
        a ^= 0x80;
        b ^= 0x80;
        std::memcpy(p, &a, sizeof a);
        std::memcpy(p + sizeof a, &b, sizeof b);
    }
#endif
    constexpr std::uint64_t top_bits = 0x8080808080808080u;
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= top_bits;
        std::memcpy(p, &word, 8);
    }
    for (; left > 0; ++p, --left)
        *p = static_cast<std::uint8_t>(*p ^ 0x80u);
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
    const std::uint64_t n = r.file_length - header_length;
    // Refused before anything is allocated or read, however large the file.
    if (n > max_sample_count || n > SIZE_MAX) {
        r.failure = covox_failure::too_many_samples;
        return r;
    }
    const auto size = static_cast<std::size_t>(n);
    r.data.block = host::obtain_block(size);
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
        invert_sign_bits(piece.first(got));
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
