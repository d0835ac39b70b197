// POSIX: what sets its names and errors apart (host_traits, host.hpp).
#pragma once

namespace host {

// Only '/' separates; names go to terminals as UTF-8; EIO is the disk's;
// an open waits for a lock another program holds (flock), and says so.
inline constexpr host_traits traits = {"/", true, true, true};

}  // namespace host
