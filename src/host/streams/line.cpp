// The lines of a run where a console shows the bytes as they are: POSIX
// takes this file, the portable twin with it (host.hpp's table).
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

namespace host {

int write_line(std::FILE* stream, std::string_view line)
{
    return put_line(stream, line);
}

}  // namespace host
