// The sample block and the read with nothing but a binary C stream: plain
// allocation and fread. Windows takes this file, and so does the portable
// twin (host.hpp's table), the POSIX tool built with these files for its
// bytes, so that the tests show that both ways give the same bytes.
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

#include <cerrno>
#include <cstdlib>

namespace host {

int read_input(std::FILE* input, std::span<std::uint8_t> into, std::size_t& got)
{
    errno = 0;
    got = std::fread(into.data(), 1, into.size(), input);
    if (got < into.size() && std::ferror(input))
        return stream_error(errno);
    return 0;
}

void block_release::operator()(std::uint8_t* data) const noexcept
{
    std::free(data);
}

memory_block obtain_block(std::size_t size)
{
    if (size == 0)
        return memory_block(nullptr, block_release{0});
    return memory_block(static_cast<std::uint8_t*>(std::malloc(size)), block_release{size});
}

void fault_in(std::span<std::uint8_t>, std::span<std::uint8_t>, fault_state&) {}

}  // namespace host
