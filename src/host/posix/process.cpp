// The process on POSIX hosts, made safe before anything else: a closed
// standard descriptor is opened on the null device, so that no file of the
// run takes its number, and a broken pipe or a file-size limit makes a
// write fail instead of ending the run.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace host {

int prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number, which is fd: those below it are open by now.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0)
            return errno;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return 0;
}

}  // namespace host
