// DOS: the lines of a run. DOS keeps what is written to a file in its own
// buffers until it needs them or the file is closed, and the program's
// files close as it ends, after its last own call: a line on standard
// output sent to a file on a disk that then fails would be lost with
// status 0. Each line that goes to a file is committed to the disk before
// the run goes on, so that its failure is the run's to tell.
#include "host/host.hpp"
#include "host/streams/stream_error.hpp"

#include "dos.hpp"

#include <cstdint>

namespace host {

int write_line(std::FILE* stream, std::string_view line)
{
    if (const int error = put_line(stream, line); error != 0)
        return error;
    std::uint16_t info = 0;
    const int handle = fileno(stream);
    if (dos::device_info(handle, info) != 0 || (info & dos::is_device) != 0)
        return 0;
    return dos::commit(handle);
}

}  // namespace host
