// The input's length and position on Windows: 64-bit, which a C stream's
// ftell and fseek are not there.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace host {

int input_length(std::FILE* input, std::uint64_t& length)
{
    struct _stat64 st {};
    if (_fstat64(_fileno(input), &st) != 0)
        return errno != 0 ? errno : EIO;
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return not_a_regular_file;
    length = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int seek_input(std::FILE* input, std::uint64_t offset)
{
    errno = 0;
    if (_fseeki64(input, static_cast<long long>(offset), SEEK_SET) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

}  // namespace host
