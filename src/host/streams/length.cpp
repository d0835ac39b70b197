// The input's length and the seek past its header, with nothing but a C
// stream: for the portable twin alone (host.hpp's table); every other host
// has its own.
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

#include <cerrno>

namespace host {

int input_length(std::FILE* input, std::uint64_t& length)
{
    errno = 0;
    if (std::fseek(input, 0, SEEK_END) != 0)
        return stream_error(errno);
    const long end = std::ftell(input);
    if (end < 0)
        return stream_error(errno);
    length = static_cast<std::uint64_t>(end);
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    errno = 0;
    if (offset > static_cast<unsigned long>(-1) / 2)
        return EOVERFLOW;
    if (std::fseek(input, static_cast<long>(offset), SEEK_SET) != 0)
        return stream_error(errno);
    return 0;
}

}  // namespace host
