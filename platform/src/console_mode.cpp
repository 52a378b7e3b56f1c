// Console mode: the terminal switched to key-at-a-time for _kbhit/_getch, and put back.
//
// Win32 (C runtime) semantics: _getch reads a key without echo and without waiting for
// Enter, and the console is as it was for everything else, before and after the program.
// Here the terminal is switched, on the first key read, to no echo and no line buffering
// (signals stay enabled), and switched back whenever the process may end or leave the
// terminal to others:
// - at exit (atexit, also when another thread calls exit), for good;
// - on every signal whose default action ends the process (SIGHUP, SIGINT, SIGQUIT, SIGILL,
//   SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
//   SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS and the real-time
//   signals) and on Ctrl+Z (SIGTSTP). The layer's handler, put in front of the handler that
//   was there at the first key read, puts the terminal back, then runs that handler or, if
//   it was the default, the default action: the signal again with the default action, so
//   the exit status shows it and a core dump stays possible (for good), or the stop.
// - while the program's own handler runs: it may end the process (_exit, or a signal with
//   the default action raised again as it returns).
// When the process lives on (the program's handler returned, the stop was continued, also
// when the program's Ctrl+Z handler stopped it), key-at-a-time mode is applied again, in
// the foreground (in the background at the next key read made in the foreground, or on the
// SIGCONT that comes with `fg`), and a _getch already waiting on the input is woken so
// that it applies it where the handler could not. A Ctrl+Z typed before the stop is over
// finds the terminal put back again.
// A signal that was ignored stays ignored. The layer's handler keeps the previous handler's
// flags and mask (an alternate signal stack, restarting or not), so the previous handler
// runs as it was installed; a one-shot handler runs once, then the default action holds.
// When the program's handler changes the signal's action (puts itself back, sets the
// default), the layer's handler takes the new action as the one to run and stays in front.
// A handler installed later outside a signal replaces the layer's.
// The switch and the restore take turns under one lock, taken with the layer's signals
// blocked in the taking thread, so a handler on any thread waits for a switch in progress.
// While a handler or a stop holds the terminal in the mode it was found in, key reads on
// other threads do not switch it back; a key read on the thread that ran the handler does
// (the handler was left by a jump, or it reads keys itself).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "console.h"
#include "internal.h"

namespace m24win::detail {
namespace {

// Plain data and lock-free atomics, touched from signal handlers (async-signal-safe),
// guarded by g_terminalLock.
struct termios g_savedTermios;         // as found
struct termios g_rawTermios;           // key-at-a-time
std::atomic<bool> g_rawWanted{false};  // the layer switched the terminal (until the end)
std::atomic<bool> g_rawActive{false};  // and it is switched now
std::atomic_flag g_terminalLock = ATOMIC_FLAG_INIT;
static_assert(std::atomic<bool>::is_always_lock_free, "flags are read in signal handlers");

// The threads whose signal handler (the program's, or a stop) holds the terminal as found,
// one entry per handler running (they nest); past kMaxHolds nested handlers one holds nothing.
constexpr int kMaxHolds = 64;
pthread_t g_holders[kMaxHolds];
int g_holdCount = 0;

// Woken key reads: written by handlers, read by the waiting _getch.
int g_wake[2] = {-1, -1};

// Signals whose default action ends the process, then the stop and continue pair.
constexpr int kFixedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
                                 SIGSTKFLT,
#endif
                                 SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
                                 SIGPWR,
#endif
                                 SIGSYS,  SIGTSTP, SIGCONT};
constexpr int kMaxSignals = static_cast<int>(sizeof kFixedSignals / sizeof kFixedSignals[0]) + 64;
int g_signals[kMaxSignals];
int g_signalCount = 0;
sigset_t g_signalSet;                     // all of them
struct sigaction g_previous[kMaxSignals];  // what runs after the layer's handler
struct sigaction g_ours[kMaxSignals];      // the layer's handler, with the previous one's flags

// Holds the terminal lock with the layer's signals blocked in this thread, so no handler
// can interrupt the holder; a handler on another thread waits its turn.
class TerminalLock {
public:
    TerminalLock() {
        pthread_sigmask(SIG_BLOCK, &g_signalSet, &saved_);
        while (g_terminalLock.test_and_set(std::memory_order_acquire)) sched_yield();
    }
    ~TerminalLock() {
        g_terminalLock.clear(std::memory_order_release);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    TerminalLock(const TerminalLock&) = delete;
    TerminalLock& operator=(const TerminalLock&) = delete;

private:
    sigset_t saved_;
};

// ---- the steps, with the lock held ----

void RestoreHeld() {
    if (g_rawActive.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
        g_rawActive.store(false);
    }
}

// A terminal that is not the controlling one knows no foreground: it is always ours.
bool InForeground() {
    pid_t group = tcgetpgrp(STDIN_FILENO);
    return group < 0 ? errno == ENOTTY : group == getpgrp();
}

// Marked active before the switch: a restore never misses a switch that may have happened.
void ApplyRawHeld() {
    if (!g_rawWanted.load() || g_rawActive.load() || g_holdCount > 0 || !InForeground()) return;
    g_rawActive.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_rawTermios) != 0) g_rawActive.store(false);
}

void DropHoldsOf(pthread_t self) {
    for (int i = 0; i < g_holdCount;) {
        if (pthread_equal(g_holders[i], self)) {
            g_holders[i] = g_holders[--g_holdCount];
        } else {
            ++i;
        }
    }
}

// ---- the contract's moves ----

// At the end the settings go back for good: no later key read may switch them again.
void RestoreForGood() {
    TerminalLock lock;
    g_rawWanted.store(false);
    RestoreHeld();
}

// Before a handler of the program's own or a stop: back to the settings as found, kept so
// until Release.
void Hold() {
    TerminalLock lock;
    if (g_holdCount < kMaxHolds) g_holders[g_holdCount++] = pthread_self();
    RestoreHeld();
}

void Wake() {
    if (g_wake[1] < 0) return;
    const char byte = 0;
    ssize_t n = write(g_wake[1], &byte, 1);  // a full pipe wakes all the same
    (void)n;
}

// The process lives on: key-at-a-time again unless another handler or stop holds the
// terminal, and a waiting key read is woken to apply it itself where this could not.
void Release() {
    {
        TerminalLock lock;
        const pthread_t self = pthread_self();
        for (int i = g_holdCount - 1; i >= 0; --i) {
            if (pthread_equal(g_holders[i], self)) {
                g_holders[i] = g_holders[--g_holdCount];
                break;
            }
        }
        ApplyRawHeld();
    }
    Wake();
}

// On SIGCONT: key-at-a-time again, unless the handler that stopped the process has yet to
// finish (a Ctrl+Z typed in between would stop the process with the terminal switched):
// that handler switches when it releases.
void Continued() {
    {
        TerminalLock lock;
        ApplyRawHeld();
    }
    Wake();
}

void OnExit() { RestoreForGood(); }

int SignalIndex(int sig) {
    for (int i = 0; i < g_signalCount; ++i)
        if (g_signals[i] == sig) return i;
    return -1;
}

bool IsHandler(const struct sigaction& sa) {
    return (sa.sa_flags & SA_SIGINFO) ? sa.sa_sigaction != nullptr : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

bool IsDefault(const struct sigaction& sa) { return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL; }

void OnSignal(int sig, siginfo_t* info, void* context);

// The layer's handler in front of `prev`: its mask and flags; a default action interrupts
// nothing.
struct sigaction InFrontOf(const struct sigaction& prev) {
    struct sigaction ours {};
    ours.sa_sigaction = OnSignal;
    ours.sa_mask = prev.sa_mask;
    ours.sa_flags = SA_SIGINFO | (prev.sa_flags & (SA_ONSTACK | SA_RESTART | SA_NODEFER));
    if (!IsHandler(prev)) ours.sa_flags |= SA_RESTART;
    return ours;
}

// The program's handler changed the signal's action: the new one runs after the layer's
// handler from now on. An action set to "ignore" is left as it is.
void FollowChange(int index) {
    struct sigaction now;
    if (sigaction(g_signals[index], nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnSignal) return;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) return;
    TerminalLock lock;
    g_previous[index] = now;
    g_ours[index] = InFrontOf(now);
    sigaction(g_signals[index], &g_ours[index], nullptr);
}

// Stops the process as SIGTSTP's default action would, from inside its handler.
void StopByDefault(int index) {
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ours;
    {
        TerminalLock lock;
        ours = g_ours[index];
    }
    sigaction(SIGTSTP, &ours, nullptr);
}

void OnSignal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    const int i = SignalIndex(sig);
    if (i < 0) {
        errno = saved;
        return;
    }
    struct sigaction prev;
    {
        TerminalLock lock;
        prev = g_previous[i];
    }
    if (sig == SIGCONT) {
        Continued();
        if (IsHandler(prev)) {
            if (prev.sa_flags & SA_SIGINFO) {
                prev.sa_sigaction(sig, info, context);
            } else {
                prev.sa_handler(sig);
            }
            FollowChange(i);
        }
    } else if (IsDefault(prev)) {
        if (sig == SIGTSTP) {
            Hold();
            StopByDefault(i);
            Release();
        } else {
            RestoreForGood();
            signal(sig, SIG_DFL);
            raise(sig);  // delivered as the handler returns (a fault recurs at once)
        }
    } else if (IsHandler(prev)) {
        Hold();
        // A one-shot handler would have been reset by the kernel before it ran.
        if (prev.sa_flags & SA_RESETHAND) signal(sig, SIG_DFL);
        if (prev.sa_flags & SA_SIGINFO) {
            prev.sa_sigaction(sig, info, context);
        } else {
            prev.sa_handler(sig);
        }
        // A signal the handler raised again with the default action ends the process as
        // this returns: it finds the layer's handler in front, which puts the terminal back
        // for good.
        FollowChange(i);
        Release();
    }
    errno = saved;
}

void InstallHandlers() {
    g_signalCount = 0;
    for (int sig : kFixedSignals) g_signals[g_signalCount++] = sig;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && g_signalCount < kMaxSignals; ++sig) g_signals[g_signalCount++] = sig;
    sigemptyset(&g_signalSet);
    for (int i = 0; i < g_signalCount; ++i) sigaddset(&g_signalSet, g_signals[i]);
    for (int i = 0; i < g_signalCount; ++i) {
        if (sigaction(g_signals[i], nullptr, &g_previous[i]) != 0) continue;
        if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
        g_ours[i] = InFrontOf(g_previous[i]);
        sigaction(g_signals[i], &g_ours[i], nullptr);
    }
}

}  // namespace

bool TerminalStart() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_savedTermios) != 0) return false;
    struct termios raw = g_savedTermios;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_rawTermios = raw;
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;  // then handlers switch alone
    atexit(OnExit);
    InstallHandlers();
    g_rawWanted.store(true);
    TerminalReapply();
    return true;
}

void TerminalReapply() {
    if (!g_rawWanted.load() || g_rawActive.load()) return;  // nothing to do (checked again under the lock)
    TerminalLock lock;
    DropHoldsOf(pthread_self());
    ApplyRawHeld();
}

int TerminalWakeFd() { return g_wake[0]; }

void TerminalTakeWake() {
    if (g_wake[0] < 0) return;
    char buf[64];
    while (read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace m24win::detail
