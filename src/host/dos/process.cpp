// DOS: the start of a run, for which DOS has nothing to prepare.
#include "host/host.hpp"

namespace host {

const char* prepare_process()
{
    return nullptr;
}

}  // namespace host
