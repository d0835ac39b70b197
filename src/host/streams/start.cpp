// The start of a run where a host has nothing to prepare and opens the input
// as a plain C stream: DOS.
#include "host/host.hpp"

namespace host {

int prepare_process()
{
    return 0;
}

std::FILE* open_input(const char* name)
{
    return std::fopen(name, "rb");
}

}  // namespace host
