// The output on Windows written through its handle (WriteFile), not the C
// runtime's write: that one gives a disk that fills the reason "Invalid
// argument" under wine (its errno from error 0 after a short write). The
// system's own error says why, and a write that takes nothing with no
// error is a full disk.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <io.h>

#include <algorithm>
#include <cerrno>

namespace host {

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    // Nothing has gone through the stream, and nothing will: the bytes go
    // to its handle, in pieces of at most write_piece (host.hpp), so that
    // an interruption is seen between them.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(output)));
    for (std::span<const std::uint8_t> part : {head, body}) {
        while (!part.empty()) {
            if (interrupted())
                return EINTR;
            const auto n = static_cast<DWORD>(std::min(write_piece, part.size()));
            DWORD done = 0;
            if (!WriteFile(handle, part.data(), n, &done, nullptr))
                return interrupted() ? EINTR : windows::errno_of(GetLastError());
            if (done == 0)
                return ENOSPC;
            part = part.subspan(done);
        }
    }
    return 0;
}

}  // namespace host
