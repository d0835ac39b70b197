// The lines of a run where a console shows the bytes as they are: POSIX.
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

namespace host {

int write_line(std::FILE* stream, std::string_view line)
{
    // One write: standard error is unbuffered, and a line in two writes
    // could be split by another program's output.
    std::string text(line);
    text += '\n';
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
        return stream_error(errno);
    return 0;
}

}  // namespace host
