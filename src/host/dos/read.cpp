// DOS: the sample block, and the input read into it, in calls of at most
// most_per_call bytes each (dos_host.hpp).
#include "dos_host.hpp"

#include <algorithm>

namespace host {

using dos_host::handle_of;
using dos_host::linear_of_block;
using dos_host::most_per_call;

int read_input(std::FILE* input, std::span<std::uint8_t> into, std::size_t& got)
{
    const int handle = handle_of(input);
    const std::uint32_t start = linear_of_block(into.data());
    got = 0;
    while (got < into.size()) {
        const auto want = static_cast<std::uint16_t>(std::min<std::size_t>(into.size() - got, most_per_call));
        std::uint16_t n = 0;
        if (const int e = dos::read(handle, start + got, want, n); e != 0)
            return e;
        if (n == 0)
            break;
        got += n;
    }
    return 0;
}

void block_release::operator()(std::uint8_t* data) const noexcept
{
    dos::release(static_cast<std::uint16_t>(linear_of_block(data) >> 4));
}

memory_block obtain_block(std::size_t size)
{
    // Conventional memory is below 1 MiB: 0xFFFF paragraphs is more than
    // there can ever be.
    if (size == 0 || size > 0xFFFFu * 16)
        return memory_block(nullptr, block_release{0});
    std::uint16_t segment = 0;
    if (dos::allocate(static_cast<std::uint16_t>((size + 15) / 16), segment) != 0)
        return memory_block(nullptr, block_release{0});
    auto* p = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(std::uint32_t{segment} << 4));
    return memory_block(p, block_release{size});
}

// DOS has no pages to fault in.
void fault_in(std::span<std::uint8_t>, std::span<std::uint8_t>, fault_state&) {}

}  // namespace host
