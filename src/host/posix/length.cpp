// The input's length and the seek past its header on POSIX hosts: asked
// of the stream's descriptor, which only a regular file gives a length.
#include "host/posix/posix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace host {

int input_length(std::FILE* input, std::uint64_t& length)
{
    struct stat st {};
    if (fstat(fileno(input), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return not_a_regular_file;
    length = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(LLONG_MAX))
        return EOVERFLOW;
    if (lseek(fileno(input), static_cast<off_t>(offset), SEEK_SET) < 0)
        return errno;
    return 0;
}

}  // namespace host
