// The process on Windows, before anything else: the console handler
// (interrupt.cpp) installed for the whole run, and a handle to the thread
// whose stuck line it cancels. Nothing else is needed: no signal comes of a
// pipe that nobody reads or of a file grown too large (the write fails with
// an error), and a line to a standard handle that the program was started
// without goes nowhere (line.cpp).
#include "host/host.hpp"
#include "host/windows/windows.hpp"

namespace host {

const char* prepare_process()
{
    // A real handle to this thread (GetCurrentThread's means the caller's).
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &windows::main_thread,
                    THREAD_TERMINATE, FALSE, 0);
    // Where Ctrl-C was set to be ignored when the tool started, the system
    // does not pass it to the handler, and it stays ignored. Should the
    // system take no handler, an event ends the process as it always would,
    // and the temporary, marked for deletion, still goes with it.
    SetConsoleCtrlHandler(windows::on_console_event, TRUE);
    return nullptr;
}

}  // namespace host
