// The sign conversion where a block is plain memory, as it is on every host
// but DOS.
#include "host/host.hpp"

#include <cstring>

namespace host {

// The widest vector each target has for sure, chosen here at build time; a
// step is two of them. x86-64 has 16-byte SSE2 everywhere and 32-byte AVX2
// on most machines, which a second clone of the function uses where the CPU
// has it (a clone is an x86 ELF feature). arm64 has 16-byte NEON, and s390x
// 16-byte vectors from z13 on. Elsewhere, 64-bit words.
#if defined(__GNUC__) && defined(__x86_64__)
#define SIGN_BITS_VECTOR_BYTES 32
#elif defined(__GNUC__) && (defined(__aarch64__) || (defined(__s390x__) && defined(__VX__)))
#define SIGN_BITS_VECTOR_BYTES 16
#endif

#if defined(SIGN_BITS_VECTOR_BYTES)
// At the speed of memory, and well under a quarter of an instruction per
// sample. The compiler lowers a generic vector to what the target has: on
// x86-64 without AVX2, two SSE2 operations for each.
typedef std::uint8_t sample_lanes __attribute__((vector_size(SIGN_BITS_VECTOR_BYTES)));
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
#endif
void invert_sign_bits(std::span<std::uint8_t> piece)
{
    std::uint8_t* p = piece.data();
    std::size_t left = piece.size();
#if defined(SIGN_BITS_VECTOR_BYTES)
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

}  // namespace host
