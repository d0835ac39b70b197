// The output written with fwrite, in pieces of host::write_piece: for the
// portable twin alone (host.hpp's table); every other host has a write of
// its own.
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

#include <algorithm>
#include <cerrno>

namespace host {

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    // In pieces, so that an interruption is seen between them.
    for (std::span<const std::uint8_t> part : {head, body}) {
        while (!part.empty()) {
            if (interrupted())
                return EINTR;
            const std::size_t n = std::min(write_piece, part.size());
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
