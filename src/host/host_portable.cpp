// Hosts with nothing but binary stdio streams (DOS, Windows, anything else):
// plain allocation, fread and fwrite. POSIX builds can choose it too, so that
// the tests show that both ways give the same bytes.
#include "host/host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#include <sys/stat.h>
#endif

namespace host {

namespace {

// Some C libraries leave errno alone when a stream fails; a message that says
// "Success" would be a lie.
int stream_error(int saved)
{
    return saved != 0 ? saved : EIO;
}

}  // namespace

int input_length(std::FILE* input, std::uint64_t& length)
{
#if defined(_WIN32)
    struct _stat64 st {};
    if (_fstat64(_fileno(input), &st) != 0)
        return stream_error(errno);
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return not_a_regular_file;
    length = static_cast<std::uint64_t>(st.st_size);
    return 0;
#else
    errno = 0;
    if (std::fseek(input, 0, SEEK_END) != 0)
        return stream_error(errno);
    const long end = std::ftell(input);
    if (end < 0)
        return stream_error(errno);
    length = static_cast<std::uint64_t>(end);
    return 0;
#endif
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    errno = 0;
#if defined(_WIN32)
    if (_fseeki64(input, static_cast<long long>(offset), SEEK_SET) != 0)
        return stream_error(errno);
#else
    if (offset > static_cast<unsigned long>(-1) / 2)
        return EOVERFLOW;
    if (std::fseek(input, static_cast<long>(offset), SEEK_SET) != 0)
        return stream_error(errno);
#endif
    return 0;
}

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
            if (std::fwrite(part.data(), 1, n, output) != n)
                return stream_error(errno);
            part = part.subspan(n);
        }
    }
    return interrupted() ? EINTR : 0;
}

}  // namespace host
