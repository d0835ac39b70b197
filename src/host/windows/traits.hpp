// Windows: what sets its names and errors apart (host_traits, host.hpp).
#pragma once

namespace host {

// A path may use '\' and a drive's ':' as well as '/'. Names are shown as
// UTF-8: the host gives the console a line's UTF-8 as UTF-16. EIO stands
// for every system error the host has no errno value of its own for, and
// so says nothing of the disk (a drive not ready is ENODEV). A file that
// another program holds is refused, or tried again for a moment, never
// waited for.
inline constexpr host_traits traits = {"/\\:", true, false, false};

}  // namespace host
