// The input on POSIX hosts: opened without waiting on a FIFO and read
// under its lock, a stream's file told by its identity, and no name
// refused before it is opened.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace host {

file_identity identify(std::FILE* stream)
{
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0)
        return {};
    return posix::identity_of(st);
}

std::FILE* open_input(const char* name)
{
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is then refused, as a device is, for having no length. It changes
    // nothing for a regular file.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // A regular file is read under a lock shared with other readers, which
    // a run writing it holds whole until it has said what it did: the
    // input is another run's conversion whole, or its file as it was. A
    // lock that cannot be had for another reason than a holder (a file
    // system that refuses it) is done without, as on a file system with
    // no locks. A signal during the wait ends the tool at once, nothing
    // having changed, with a line that says so after the waiting line.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        posix::try_lock(fd, posix::lock_kind::shared) == EWOULDBLOCK) {
        posix::end_wait_at_once(opening.interrupted);
        (void)posix::take_lock(fd, posix::lock_kind::shared);
        posix::wait_over();
    }
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
        close(fd);
    return f;
}

// A ':' is an ordinary character in a name, and never names a stream, so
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
