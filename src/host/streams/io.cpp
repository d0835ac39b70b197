// Hosts with nothing but binary stdio streams for the bytes (Windows,
// anything else): plain allocation, fread and fwrite. POSIX builds can choose
// it too, so that the tests show that both ways give the same bytes.
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

#include <algorithm>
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

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    // In pieces, so that an interruption is seen between them.
    constexpr std::size_t piece = 1024 * 1024;
    for (std::span<const std::uint8_t> part : {head, body}) {
        while (!part.empty()) {
            if (interrupted())
                return EINTR;
            const std::size_t n = std::min(piece, part.size());
            errno = 0;
            // A write that a signal cut short is the interruption's doing.
            if (std::fwrite(part.data(), 1, n, output) != n)
                return interrupted() ? EINTR : stream_error(errno);
            part = part.subspan(n);
        }
    }
    // Out of the stream's buffer too: from here every byte has gone, and a
    // signal no longer undoes what the output has had.
    errno = 0;
    if (std::fflush(output) != 0)
        return interrupted() ? EINTR : stream_error(errno);
    return 0;
}

}  // namespace host
