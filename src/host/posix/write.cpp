// The output written on POSIX hosts: the stdio stream is only a handle
// here; the bytes go with writev(2) on its descriptor, straight from the
// header and the sample block, with no stdio buffer in between, in pieces
// of host::write_piece.
#include "host/posix/posix.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace host {

int write_output(std::FILE* output, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> body)
{
    const int fd = fileno(output);
    iovec parts[2] = {
        {const_cast<std::uint8_t*>(head.data()), head.size()},
        {const_cast<std::uint8_t*>(body.data()), body.size()},
    };
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        // A signal that came before or during the last call ends the writing
        // here.
        if (interrupted())
            return EINTR;
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        // Each call gathers at most write_piece bytes: the header goes out
        // with the start of the body, and later calls begin on whole pieces
        // of the file. The kernel writes what it can and says how much; the
        // rest goes in the next call.
        iovec piece[2];
        int piece_count = 0;
        std::size_t budget = write_piece;
        for (int i = 0; i < count && budget > 0; ++i) {
            const std::size_t len = std::min(next[i].iov_len, budget);
            piece[piece_count++] = {next[i].iov_base, len};
            budget -= len;
        }
        const ssize_t n = writev(fd, piece, piece_count);
        if (n < 0) {
            // A signal may also have made a device or FIFO stop waiting
            // (EAGAIN): either way, the check that begins the loop says so.
            if (errno == EINTR || interrupted())
                continue;
            return errno;
        }
        std::size_t done = static_cast<std::size_t>(n);
        while (done > 0) {
            const std::size_t step = std::min(done, next->iov_len);
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + step;
            next->iov_len -= step;
            done -= step;
            if (next->iov_len == 0) {
                ++next;
                --count;
            }
        }
    }
    return 0;
}

}  // namespace host
