// DOS: the input's length and the seek to its samples, on its handle, which
// read.cpp reads from too: the program's C streams neither read nor seek.
#include "dos_host.hpp"

#include <cerrno>

namespace host {

using dos_host::handle_of;

int input_length(std::FILE* input, std::uint64_t& length)
{
    const int handle = handle_of(input);
    std::uint16_t info = 0;
    if (const int e = dos::device_info(handle, info); e != 0)
        return e;
    if ((info & dos::is_device) != 0)
        return not_a_regular_file;
    std::uint32_t end = 0;
    if (const int e = dos::seek(handle, 0, dos::whence::end, end); e != 0)
        return e;
    length = end;
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    // dos::seek takes the offset as a signed 32-bit number.
    if (offset > 0x7FFFFFFF)
        return EOVERFLOW;
    std::uint32_t at = 0;
    return dos::seek(handle_of(input), static_cast<std::int32_t>(offset), dos::whence::start, at);
}

}  // namespace host
