// DOS: the sign conversion, on a block outside the program's segment: one
// segment's worth at a time, through a segment register (machine.S).
#include "dos_host.hpp"

#include <algorithm>

namespace host {

void invert_sign_bits(std::span<std::uint8_t> piece)
{
    std::uint32_t at = dos_host::linear_of_block(piece.data());
    std::size_t left = piece.size();
    while (left > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, dos_host::most_per_call));
        dos_far_invert(at >> 4, at & 15, n);
        at += n;
        left -= n;
    }
}

}  // namespace host
