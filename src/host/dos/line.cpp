// DOS: the lines of a run. DOS keeps what is written to a file in its own
// buffers until it needs them or the file is closed, and the program's
// files close as it ends, after its last own call: a line on standard
// output sent to a file on a disk that then fails would be lost with
// status 0. Each line that goes to a file is committed to the disk before
// the run goes on, so that its failure is the run's to tell.
#include "host/host.hpp"

#include "dos.hpp"

#include <cerrno>
#include <string>

namespace host {

int write_line(std::FILE* stream, std::string_view line)
{
    // One fwrite, as on every host (the stream writes the line end apart,
    // which nothing runs between on DOS).
    std::string text(line);
    text += '\n';
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
        return errno != 0 ? errno : EIO;
    std::uint16_t info = 0;
    const int handle = fileno(stream);
    if (dos::device_info(handle, info) != 0 || (info & dos::is_device) != 0)
        return 0;
    return dos::commit(handle);
}

}  // namespace host
