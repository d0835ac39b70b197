// DOS: what sets its names and errors apart (host_traits, host.hpp).
#pragma once

namespace host {

// A path may use '\' and a drive's ':' as well as '/'; names are shown in
// the code page; EIO is the disk's; DOS has no locks to wait for.
inline constexpr host_traits traits = {"/\\:", false, true, false};

}  // namespace host
