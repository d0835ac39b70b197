// The words of a run that failed once its output was open, or could not
// open it: what went wrong and what is left.
#pragma once

#include "host/host.hpp"

#include <string>

// What is written where it is (a device, a FIFO, a file that was there
// before the run) is never removed.
inline constexpr const char* special_output_left = "; the output is incomplete";

// A signal ended the run.
std::string interruption(const char* prog, const char* name);

// What went wrong once the output was open.
std::string failure_text(const char* prog, const char* name, const host::output_file& out, int error);

// What the failed run left on disk, as the host found it, so that the line
// never claims more.
std::string what_is_left(const host::output_file& out);

// Why the output could not be opened, in the host's words, where it says
// more than that: null where it does not.
const char* refusal(const host::left_on_disk& left);
