// The POSIX host's guard against the signals that would end a run (host.hpp
// says what it does from arm_interrupt to disarm_interrupt): while the run
// changes what is on disk they are held back. Before the guard, while the
// input's lock is waited for, one ends the tool at once, with its line.
#include "host/posix/posix.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <iterator>

namespace host {

namespace {

// The signals whose default action ends the process: those that come from
// outside (a user, a terminal, a timer, a limit), then those of a fault,
// then the real-time ones. SIGPIPE and SIGXFSZ are ignored instead, so that
// the write reports them.
constexpr int outside_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// `kill -SEGV` from another process is an interruption like any other; a
// signal that the tool's own fault raises is let take its default course
// (a core dump), as if it had never been caught.
constexpr int fault_signals[] = {
    SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP,
#ifdef SIGEMT
    SIGEMT,
#endif
};

bool is_fault_signal(int sig)
{
    return std::find(std::begin(fault_signals), std::end(fault_signals), sig) != std::end(fault_signals);
}

template <class F>
void for_each_ending_signal(F each)
{
    for (int sig : outside_signals)
        each(sig);
    for (int sig : fault_signals)
        each(sig);
    // POSIX has the real-time signals since 2008, but a system that still
    // lacks them (macOS) has no SIGRTMIN.
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        each(sig);
#endif
}

sigset_t watched;                        // the signals armed, for holding
struct sigaction previous_actions[NSIG];  // what each had before
sigset_t wait_watched;                    // those caught while the input is waited for
struct sigaction before_wait[NSIG];       // what each had before that
sigset_t mask_before_hold;
bool held = false;

volatile std::sig_atomic_t interrupt_seen = 0;
// The last signal caught, to be let take its course once the run is over.
volatile std::sig_atomic_t caught_signal = 0;
// Set with the signals held: once the conversion stands, a signal no longer
// makes the run fail.
volatile std::sig_atomic_t complete = 0;
// While a device or FIFO is being opened, or the input's lock waited for,
// either of which may wait for good: a signal ends the tool at once, with
// exit_line first.
volatile std::sig_atomic_t exit_at_once = 0;
const char* volatile exit_line = nullptr;
// The device or FIFO being written, once open.
volatile std::sig_atomic_t special_output = -1;

// A signal a thread sent (tgkill), as abort() sends it: Linux tells it by a
// code of its own, which POSIX does not have.
constexpr bool sent_by_thread(int code)
{
#ifdef SI_TKILL
    return code == SI_TKILL;
#else
    (void)code;
    return false;
#endif
}

extern "C" void on_ending_signal(int sig, siginfo_t* info, void*)
{
    // A fault of our own (raised by the kernel), or abort() (which the
    // tool's own process sends itself, by a code no other process may
    // give): back to the default, and raised again, so that it ends the
    // process the moment this returns, as it would have uncaught. Only a
    // signal another process sent counts as an interruption.
    const bool own = info == nullptr || info->si_code > 0 ||
                     ((info->si_code == SI_USER || sent_by_thread(info->si_code)) && info->si_pid == getpid());
    if (is_fault_signal(sig) && own) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
        raise(sig);
        return;
    }
    // The open of a FIFO may wait for a reader for good, should the signal
    // come just before it, and the wait for the input's lock as long as its
    // holder pleases: the tool ends here, with write and _exit only.
    // Nothing has been written.
    if (exit_at_once != 0) {
        if (const char* line = exit_line) {
            std::size_t n = 0;
            while (line[n] != '\0')
                ++n;
            (void)!write(STDERR_FILENO, line, n);
        }
        _exit(1);
    }
    // A write to a device or FIFO that the signal cut short returns; one
    // that was about to begin must not wait for a reader either, so the
    // output stops waiting from now on. Should its last write have been
    // done already, the conversion has reached it whole, and stands.
    if (const int fd = special_output; fd >= 0 && complete == 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    // The writer sees the signal between pieces, and the run fails with its
    // own cleanup. Once the conversion stands, the signal waits for the
    // run's last line.
    caught_signal = sig;
    if (complete == 0)
        interrupt_seen = 1;
}

// The handler set for every ending signal, one call a signal, with all of
// them held meanwhile: one that was ignored is given back its SIG_IGN
// before it can reach the handler, and one that came for it then is
// dropped, as it would have been (nohup and friends keep their say). What
// each had goes to `previous`, and `caught` gets those now caught. The
// mask the process had before is given to `mask_before`, and stays held:
// the caller lets them through.
void catch_ending_signals(struct sigaction (&previous)[NSIG], sigset_t& caught, sigset_t& mask_before)
{
    struct sigaction act {};
    act.sa_sigaction = on_ending_signal;
    sigemptyset(&act.sa_mask);
    for_each_ending_signal([&](int sig) { sigaddset(&act.sa_mask, sig); });
    // No SA_RESTART: a write blocked on a FIFO returns, and so does its open.
    act.sa_flags = SA_SIGINFO;
    sigprocmask(SIG_BLOCK, &act.sa_mask, &mask_before);
    sigemptyset(&caught);
    for_each_ending_signal([&](int sig) {
        if (sigaction(sig, &act, &previous[sig]) != 0)
            return;
        if (previous[sig].sa_handler == SIG_IGN)
            sigaction(sig, &previous[sig], nullptr);
        else
            sigaddset(&caught, sig);
    });
}

}  // namespace

namespace posix {

// Holds back the ending signals until release_signals, keeping the mask
// they were held from; a call while they are held does nothing. A signal
// that comes meanwhile stays pending until the release. From the hold on,
// a signal no longer ends the tool at once, nor makes the device or FIFO
// being written stop waiting.
void hold_signals()
{
    if (held)
        return;
    sigprocmask(SIG_BLOCK, &watched, &mask_before_hold);
    held = true;
    exit_at_once = 0;
    special_output = -1;
}

// The signals let through again, with the mask they were held from. The
// lines that follow a commit are written so: a standard output or error
// that blocks must not make the tool deaf to them.
void release_signals()
{
    if (!held)
        return;
    held = false;
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

bool signal_seen()
{
    return interrupt_seen != 0;
}

void opening_special(bool opening)
{
    exit_at_once = opening ? 1 : 0;
}

void writing_special(int fd)
{
    special_output = fd;
}

void conversion_stands()
{
    complete = 1;
}

// A signal ends the tool as it would have, but with `line` first; one that
// was held back when the tool started stays so until the guard is armed.
void end_wait_at_once(const char* line)
{
    exit_line = line;
    exit_at_once = 1;
    sigset_t mask;
    catch_ending_signals(before_wait, wait_watched, mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

void wait_over()
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &wait_watched, &mask);
    for_each_ending_signal([&](int sig) {
        if (sigismember(&wait_watched, sig) == 1)
            sigaction(sig, &before_wait[sig], nullptr);
    });
    exit_at_once = 0;
    exit_line = nullptr;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The signals are let through only during the pause itself.
void pause_unless_signalled(long ms)
{
    sigset_t open_mask;
    sigprocmask(SIG_BLOCK, &watched, &open_mask);
    if (interrupt_seen == 0) {
        timespec pause {ms / 1000, (ms % 1000) * 1000000};
        pselect(0, nullptr, nullptr, nullptr, &pause, &open_mask);
    }
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

}  // namespace posix

bool interrupted()
{
    return interrupt_seen != 0;
}

void arm_interrupt(const char* before_writing, const char*)
{
    interrupt_seen = 0;
    caught_signal = 0;
    complete = 0;
    exit_at_once = 0;
    held = false;
    exit_line = before_writing;
    special_output = -1;
    sigset_t mask;
    catch_ending_signals(previous_actions, watched, mask);
    // A signal held back by whoever started us counts from now on too.
    for_each_ending_signal([&](int sig) {
        if (sigismember(&watched, sig) == 1)
            sigdelset(&mask, sig);
    });
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

void disarm_interrupt()
{
    posix::hold_signals();
    // After a failure the signals stay held: the run has said what happened
    // and ends with status 1, and one that comes now goes with it. After a
    // success, one that came once the conversion stood takes its course,
    // with what it had before the run; the other handlers go with the
    // process, which ends now.
    if (complete == 0)
        return;
    if (const int sig = caught_signal; sig != 0) {
        sigaction(sig, &previous_actions[sig], nullptr);
        raise(sig);
    }
    posix::release_signals();
}

}  // namespace host
