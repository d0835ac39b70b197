// For the stdio-stream hosts.
#pragma once

#include <cerrno>

namespace host {

// Some C libraries leave errno alone when a stream fails; a message that says
// "Success" would be a lie.
inline int stream_error(int saved)
{
    return saved != 0 ? saved : EIO;
}

}  // namespace host
