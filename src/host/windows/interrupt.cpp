// Interruption on Windows. The system calls the console handler on a
// thread of its own, for Ctrl-C, Ctrl-Break, a closed console window,
// logoff and shutdown. Installed by prepare_process (process.cpp), it is
// there for the whole run. From the guard's arming, just before the output
// is opened, until the conversion stands, it raises a flag that the run
// looks at on its way there (the writer between its pieces); after the
// last three events the system ends the process once the handler returns,
// so the handler waits there for the run to end itself, with its line and
// status 1. Before the guard is armed (nothing is on disk yet) and once it
// is disarmed, it ends the process at once with the status Ctrl-C gives,
// as the system's own handler would: not every system's ends it with a
// failure status. A lock keeps the rename and the handler's look at the
// run apart: the handler finds the conversion either standing or not yet.
// After an event, a line of the run that has not gone out within a second
// is stuck (a full pipe that nobody reads): the handler cancels the write,
// and the run ends without it.
#include "host/host.hpp"
#include "host/windows/windows.hpp"

namespace host {

namespace {

SRWLOCK lock = SRWLOCK_INIT;
volatile LONG interrupt_seen = 0;
// Under the lock.
bool armed = false;           // the output is open or about to be
bool complete = false;        // the conversion stands
bool late_event = false;      // an event came once it stood
bool writing_device_now = false;  // a device or pipe is the output
const char* line_while_writing = "";
// How many lines the run has begun, and the one the main thread is
// writing now, by number, or 0.
volatile LONG lines_begun = 0;
volatile LONG line_under_way = 0;

}  // namespace

namespace windows {

HANDLE main_thread = nullptr;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    {
        held h;
        if (!armed)
            TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
        if (complete) {
            // The run's last line is about to say what is on disk; the event
            // ends the process once it is out (see disarm_interrupt).
            late_event = true;
        } else {
            interrupt_seen = 1;
            if (writing_device_now) {
                // A write to a device or pipe may never return: the handler
                // ends the run itself.
                write_text(GetStdHandle(STD_ERROR_HANDLE), line_while_writing);
                TerminateProcess(GetCurrentProcess(), 1);
            }
        }
    }
    // After Ctrl-C and Ctrl-Break the process goes on once the handler
    // returns; after the others the system ends it, so the handler stays
    // until the run has ended itself.
    const bool stays = event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT;
    LONG watched = 0;
    DWORD waited_ms = 0;
    for (;;) {
        {
            held h;
            if (!armed && !stays)
                return TRUE;
        }
        const LONG line = line_under_way;
        if (line != watched) {
            watched = line;
            waited_ms = 0;
        } else if (line != 0 && waited_ms >= 1000) {
            CancelSynchronousIo(main_thread);
        }
        Sleep(10);
        waited_ms += 10;
    }
}

void lock_run()
{
    AcquireSRWLockExclusive(&lock);
}

void unlock_run()
{
    ReleaseSRWLockExclusive(&lock);
}

bool event_seen()
{
    return interrupt_seen != 0;
}

void writing_device()
{
    writing_device_now = true;
}

void conversion_stands()
{
    complete = true;
}

void line_begins()
{
    line_under_way = InterlockedIncrement(&lines_begun);
}

void line_ends()
{
    line_under_way = 0;
}

}  // namespace windows

bool interrupted()
{
    return interrupt_seen != 0;
}

void arm_interrupt(const char*, const char* while_writing)
{
    windows::held h;
    armed = true;
    interrupt_seen = 0;
    complete = false;
    late_event = false;
    writing_device_now = false;
    line_while_writing = while_writing;
}

void disarm_interrupt()
{
    windows::held h;
    armed = false;
    // An event that came once the conversion stood ends the process now
    // that the success line is out, as it would have at once without it.
    if (late_event)
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

}  // namespace host
