// DOS: the start of a run, for which DOS has nothing to prepare.
#include "host/host.hpp"

namespace host {

int prepare_process()
{
    return 0;
}

}  // namespace host
