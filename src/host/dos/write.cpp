// DOS: the output written, from the program's segment (the header) and the
// block (the body), in calls of at most most_per_call bytes each
// (dos_host.hpp), with a look for a break before each and after the last.
#include "dos_host.hpp"

#include <algorithm>
#include <cerrno>

namespace host {

using dos_host::most_per_call;

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    const int handle = dos_host::handle_of(output);
    // The header is in the program's segment; the body is the block.
    const std::uint32_t starts[2] = {dos::linear_of(head.data()),
                                     dos_host::linear_of_block(body.data())};
    const std::size_t lengths[2] = {head.size(), body.size()};
    for (int part = 0; part < 2; ++part) {
        for (std::size_t done = 0; done < lengths[part];) {
            // Between writes DOS is asked for Ctrl-C, which with BREAK OFF
            // it looks for in no call on a disk's file.
            dos::check_break();
            if (interrupted())
                return EINTR;
            const auto want = static_cast<std::uint16_t>(std::min<std::size_t>(lengths[part] - done, most_per_call));
            std::uint16_t put = 0;
            if (const int e = dos::write(handle, starts[part] + done, want, put); e != 0)
                return e;
            // A short write is DOS's word for a full disk.
            if (put < want)
                return ENOSPC;
            done += put;
        }
    }
    dos::check_break();
    return interrupted() ? EINTR : 0;
}

}  // namespace host
