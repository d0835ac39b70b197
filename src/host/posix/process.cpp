// The process on POSIX hosts, made safe before anything else: a closed
// standard descriptor is opened on the null device, so that no file of the
// run takes its number, and a broken pipe or a file-size limit makes a
// write fail instead of ending the run.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace host {

const char* prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number, which is fd: those below it are open by now.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) {
            const int error = errno;
            static std::string why;
            why = std::string("a standard stream is closed and cannot be opened on the null device: ") +
                  std::strerror(error);
            return why.c_str();
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return nullptr;
}

}  // namespace host
