// DOS: the input, and what is known of a file once it is open. The input
// is opened as a plain C stream, with no lock; a device it names is refused
// as not a regular file by input_length (length.cpp).
#include "dos_host.hpp"

namespace host {

std::FILE* open_input(const char* name)
{
    return std::fopen(name, "rb");
}

// A file is known by its drive (bits 0 to 5 of the handle's information);
// DOS has nothing like an inode, and the output tells the input from it by
// name (output.cpp).
file_identity identify(std::FILE* stream)
{
    std::uint16_t info = 0;
    if (dos::device_info(fileno(stream), info) != 0 || (info & dos::is_device) != 0)
        return {};
    return {true, info & 0x3Fu, 0};
}

// No file name holds a ':' other than a drive's, none names a stream, and
// no name is refused before it is opened.
std::size_t stream_colon(std::string_view)
{
    return std::string_view::npos;
}

const char* input_refusal(std::string_view)
{
    return nullptr;
}

}  // namespace host
