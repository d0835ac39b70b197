// DOS: Ctrl-C and Ctrl-Break, which reach the program as INT 23h inside a
// DOS call (machine.S). Before the guard is armed, and once it is disarmed,
// the handler ends the run with status 1; from before the output's opening
// until the run is over, it only counts them, and the run looks at the
// count: between writes (write.cpp), and as the output is opened and
// before the conversion stands (output.cpp). The handler writes nothing, so
// the lines that arm_interrupt is given go unused.
#include "dos_host.hpp"

namespace host {

namespace {

// What the handler does with a break (dos_break_action, machine.S).
enum break_action : std::uint8_t { end_run = 0, count = 1 };

}  // namespace

namespace dos_host {

bool complete = false;
std::uint16_t breaks_at_completion = 0;

}  // namespace dos_host

bool interrupted()
{
    return !dos_host::complete && dos_break_count != 0;
}

void arm_interrupt(const char*, const char*)
{
    dos_host::complete = false;
    dos_break_count = 0;
    dos_break_action = count;
}

void disarm_interrupt()
{
    dos_break_action = end_run;
    // One that came once the conversion stood ends the run now, as the
    // signal would on other hosts, after the line that says so.
    if (dos_host::complete && dos_break_count != dos_host::breaks_at_completion)
        dos::terminate(1);
}

}  // namespace host
