// Console keys: _kbhit, _getch; ClearScreen.
//
// Win32 (C runtime) semantics: _kbhit tells without blocking whether a key is waiting, that
// is whether _getch would return at once; _getch returns the next key without echo or line
// buffering. Keys without a character arrive as two codes: 0xE0 then the scan code for
// arrows and Home/End/Ins/Del/PgUp/PgDn (Up 0x48, Down 0x50, Left 0x4B, Right 0x4D, Home
// 0x47, End 0x4F, PgUp 0x49, PgDn 0x51, Ins 0x52, Del 0x53), 0 then the code for function
// keys (F1..F10 0x3B..0x44, F11 0x85, F12 0x86). Enter reads as 13 and Backspace as 8.
//
// On a terminal the layer switches it, on first use, to no echo and no line buffering
// (signals stay enabled) and decodes the escape sequences the terminal sends for such keys;
// a lone Escape press (nothing following within 40 ms) reads as 27, Alt+key as 27 then the
// key, an unknown sequence is dropped (it is no key: _kbhit does not report it). The
// terminal's settings are restored at exit (atexit, also when another thread calls exit) and
// on every signal whose default action ends the process (SIGHUP, SIGINT, SIGQUIT, SIGILL,
// SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
// SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS and the real-time
// signals): the handler restores, then runs the handler that was there before or, if that
// was the default, re-raises the signal with the default action so the exit status shows it
// and a core dump stays possible. A signal that was ignored stays ignored. The handler keeps
// the previous handler's flags and mask (an alternate signal stack, restarting or not), so
// the previous handler runs as it was installed. SIGTSTP (Ctrl+Z) restores the settings
// before the process stops; on SIGCONT the layer's settings return when the process is in
// the foreground (else at the next _kbhit/_getch made in the foreground).
// The switch and the restore take turns under one lock, taken with the layer's signals
// blocked in the taking thread, so a handler on any thread waits for a switch in progress
// and a key read on another thread cannot switch the terminal back between a restore and
// the stop or end that follows it.
// When standard input is not a terminal, keys are its bytes as they are (ESC included);
// at its end no key is ever pending and _getch blocks for good (sleeping, not polling).
// Calls may come from several threads; the buffer is guarded, one reader at a time. While a
// _getch waits on the input, it alone reads it: a _kbhit on another thread meanwhile reports
// only keys already read (a key it took out of the input would not wake the waiting _getch),
// and a second _getch waits for the first to have read.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "internal.h"

namespace m24win::detail {
namespace {

constexpr int kEscTimeoutMs = 40;

// Terminal restore: plain data and lock-free atomics, touched from signal handlers
// (async-signal-safe), guarded by g_terminalLock.
struct termios g_savedTermios;  // as found
struct termios g_rawTermios;    // the layer's settings
std::atomic<bool> g_rawWanted{false};  // the layer switched the terminal (until the end)
std::atomic<bool> g_rawActive{false};  // and it is switched now
std::atomic<bool> g_stopping{false};   // a stop is under way: no switching back until it is over
std::atomic_flag g_terminalLock = ATOMIC_FLAG_INIT;
static_assert(std::atomic<bool>::is_always_lock_free, "flags are read in signal handlers");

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
sigset_t g_signalSet;  // all of them
struct sigaction g_previous[kMaxSignals];
struct sigaction g_ours[kMaxSignals];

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

// The Restore/Apply steps run with the lock held.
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
    if (!g_rawWanted.load() || g_rawActive.load() || g_stopping.load() || !InForeground()) return;
    g_rawActive.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_rawTermios) != 0) g_rawActive.store(false);
}

void ReapplyRaw() {
    if (!g_rawWanted.load() || g_rawActive.load()) return;  // nothing to do (checked again under the lock)
    TerminalLock lock;
    ApplyRawHeld();
}

// At the end the settings go back for good: no later key read may switch them again.
void RestoreForGood() {
    TerminalLock lock;
    g_rawWanted.store(false);
    RestoreHeld();
}

// Before a stop: back to the settings as found, and kept so until the process continues.
void RestoreForStop() {
    TerminalLock lock;
    g_stopping.store(true);
    RestoreHeld();
}

// After a stop: the layer's settings again, in the foreground.
void ResumeRaw() {
    TerminalLock lock;
    g_stopping.store(false);
    ApplyRawHeld();
}

// On SIGCONT: the same, unless the SIGTSTP handler that stopped the process has yet to put
// itself back (a Ctrl+Z typed in between would stop the process with the terminal switched);
// that handler resumes when it has.
void ResumeRawOnContinue() {
    TerminalLock lock;
    ApplyRawHeld();
}

void OnExit() { RestoreForGood(); }

int SignalIndex(int sig) {
    for (int i = 0; i < g_signalCount; ++i)
        if (g_signals[i] == sig) return i;
    return -1;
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
    sigaction(SIGTSTP, &g_ours[index], nullptr);
}

void OnSignal(int sig, siginfo_t* info, void* context) {
    int saved = errno;
    if (sig == SIGCONT) {
        ResumeRawOnContinue();
    } else if (sig == SIGTSTP) {
        RestoreForStop();
    } else {
        RestoreForGood();
    }
    int i = SignalIndex(sig);
    if (i >= 0) {
        const struct sigaction prev = g_previous[i];
        // A one-shot handler would have been reset by the kernel before it ran.
        if ((prev.sa_flags & SA_RESETHAND) && sig != SIGTSTP && sig != SIGCONT) signal(sig, SIG_DFL);
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
        } else if (prev.sa_handler == SIG_DFL) {
            if (sig == SIGTSTP) {
                StopByDefault(i);
                ResumeRaw();  // the handler is back: the terminal may switch again
            } else if (sig != SIGCONT) {
                signal(sig, SIG_DFL);
                raise(sig);  // delivered as the handler returns (a fault recurs at once)
            }
        } else if (prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
        }
        // A handler of the program's own may not stop the process at all: the next key
        // read in the foreground switches the terminal again.
        if (sig == SIGTSTP && ((prev.sa_flags & SA_SIGINFO) || prev.sa_handler != SIG_DFL)) g_stopping.store(false);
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
        const struct sigaction& prev = g_previous[i];
        if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) continue;
        const bool custom = (prev.sa_flags & SA_SIGINFO) || prev.sa_handler != SIG_DFL;
        struct sigaction& ours = g_ours[i];
        ours = {};
        ours.sa_sigaction = OnSignal;
        // The previous handler's mask and flags; a default action interrupts nothing.
        ours.sa_mask = prev.sa_mask;
        ours.sa_flags = SA_SIGINFO | (prev.sa_flags & (SA_ONSTACK | SA_RESTART | SA_NODEFER));
        if (!custom) ours.sa_flags |= SA_RESTART;
        sigaction(g_signals[i], &ours, nullptr);
    }
}

struct Console {
    std::mutex mutex;
    bool initialised = false;
    bool tty = false;
    bool eof = false;
    bool waiting = false;           // a _getch waits on the input: nobody else reads it
    std::condition_variable turn;   // the waiting _getch has read (or given up its wait)
    std::deque<unsigned char> raw;  // bytes read, not yet decoded
    std::deque<int> keys;           // decoded codes
    bool escPending = false;        // raw starts with an undecided ESC
    struct timespec escDeadline {};
};

Console& console() {
    static Console* c = new Console;
    return *c;
}

void InitLocked(Console& c) {
    if (c.initialised) return;
    c.initialised = true;
    c.tty = isatty(STDIN_FILENO) != 0;
    if (!c.tty) return;
    if (tcgetattr(STDIN_FILENO, &g_savedTermios) != 0) {
        c.tty = false;
        return;
    }
    struct termios raw = g_savedTermios;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_rawTermios = raw;
    atexit(OnExit);
    InstallHandlers();
    g_rawWanted.store(true);
    ReapplyRaw();
}

// Reads what is available without blocking; marks the end of input.
void FillLocked(Console& c) {
    if (c.eof) return;
    for (;;) {
        struct pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        if (p.revents & POLLNVAL) {
            c.eof = true;
            return;
        }
        unsigned char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            c.eof = true;
            return;
        }
        if (n == 0) {
            c.eof = true;
            return;
        }
        c.raw.insert(c.raw.end(), buf, buf + n);
        if (static_cast<size_t>(n) < sizeof buf) return;
    }
}

struct timespec Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long MsUntil(const struct timespec& deadline) {
    struct timespec now = Now();
    long ms = (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
    return ms;
}

// Maps a complete CSI/SS3 sequence (after ESC) to codes; returns false to drop it.
bool MapSequence(const std::deque<unsigned char>& raw, size_t end, int* lead, int* code) {
    // raw[0] = ESC, raw[1] = '[' or 'O', raw[end] = final byte.
    unsigned char final = raw[end];
    if (raw[1] == '[' && end == 3 && raw[2] == '[') {  // Linux console F1..F5: ESC [ [ A..E
        if (final >= 'A' && final <= 'E') {
            *lead = 0;
            *code = 0x3B + (final - 'A');
            return true;
        }
        return false;
    }
    if (final == '~') {
        int n = 0;
        for (size_t i = 2; i < end && raw[i] >= '0' && raw[i] <= '9'; ++i) n = n * 10 + (raw[i] - '0');
        struct {
            int n, lead, code;
        } static const table[] = {
            {1, 0xE0, 0x47}, {7, 0xE0, 0x47}, {4, 0xE0, 0x4F}, {8, 0xE0, 0x4F}, {2, 0xE0, 0x52},
            {3, 0xE0, 0x53}, {5, 0xE0, 0x49}, {6, 0xE0, 0x51}, {11, 0, 0x3B},   {12, 0, 0x3C},
            {13, 0, 0x3D},   {14, 0, 0x3E},   {15, 0, 0x3F},   {17, 0, 0x40},   {18, 0, 0x41},
            {19, 0, 0x42},   {20, 0, 0x43},   {21, 0, 0x44},   {23, 0, 0x85},   {24, 0, 0x86},
        };
        for (const auto& t : table) {
            if (t.n == n) {
                *lead = t.lead;
                *code = t.code;
                return true;
            }
        }
        return false;
    }
    switch (final) {
        case 'A': *lead = 0xE0; *code = 0x48; return true;
        case 'B': *lead = 0xE0; *code = 0x50; return true;
        case 'C': *lead = 0xE0; *code = 0x4D; return true;
        case 'D': *lead = 0xE0; *code = 0x4B; return true;
        case 'H': *lead = 0xE0; *code = 0x47; return true;
        case 'F': *lead = 0xE0; *code = 0x4F; return true;
        case 'P': *lead = 0; *code = 0x3B; return true;
        case 'Q': *lead = 0; *code = 0x3C; return true;
        case 'R': *lead = 0; *code = 0x3D; return true;
        case 'S': *lead = 0; *code = 0x3E; return true;
        default: return false;
    }
}

// Decodes what can be decided now into c.keys.
void DecodeLocked(Console& c) {
    while (!c.raw.empty()) {
        unsigned char b = c.raw.front();
        if (!c.tty) {
            c.keys.push_back(b);
            c.raw.pop_front();
            continue;
        }
        if (b != 0x1B) {
            c.raw.pop_front();
            if (b == 0x7F) b = 8;  // Backspace
            if (b == '\n') b = '\r';
            c.keys.push_back(b);
            continue;
        }
        // ESC: a lone press, Alt+key, or the start of a sequence.
        bool timedOut = c.escPending && MsUntil(c.escDeadline) <= 0;
        if (c.raw.size() >= 2 && c.raw[1] != '[' && c.raw[1] != 'O') {
            c.raw.pop_front();
            c.keys.push_back(27);
            c.escPending = false;
            continue;
        }
        size_t end = 0;
        if (c.raw.size() >= 3) {
            size_t i = 2;
            if (c.raw[1] == '[' && c.raw[2] == '[') i = 3;  // ESC [ [ X
            for (; i < c.raw.size(); ++i) {
                unsigned char x = c.raw[i];
                if (c.raw[1] == 'O' || (x >= 0x40 && x <= 0x7E)) {
                    end = i;
                    break;
                }
            }
        }
        if (end != 0) {
            int lead = 0, code = 0;
            if (MapSequence(c.raw, end, &lead, &code)) {
                c.keys.push_back(lead);
                c.keys.push_back(code);
            }
            c.raw.erase(c.raw.begin(), c.raw.begin() + static_cast<long>(end) + 1);
            c.escPending = false;
            continue;
        }
        if (timedOut) {  // nothing more came: a lone Escape (what followed reads as keys)
            c.raw.pop_front();
            c.keys.push_back(27);
            c.escPending = false;
            continue;
        }
        if (!c.escPending) {
            c.escPending = true;
            c.escDeadline = Now();
            c.escDeadline.tv_nsec += kEscTimeoutMs * 1000000L;
            if (c.escDeadline.tv_nsec >= 1000000000L) {
                c.escDeadline.tv_sec += 1;
                c.escDeadline.tv_nsec -= 1000000000L;
            }
        }
        return;  // undecided for now
    }
}

}  // namespace
}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

int _kbhit(void) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    InitLocked(c);
    ReapplyRaw();
    if (!c.waiting) FillLocked(c);
    DecodeLocked(c);
    return c.keys.empty() ? 0 : 1;
}

int _getch(void) {
    Console& c = console();
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        InitLocked(c);
        ReapplyRaw();
        if (!c.waiting) FillLocked(c);
        DecodeLocked(c);
        if (!c.keys.empty()) {
            int k = c.keys.front();
            c.keys.pop_front();
            return k;
        }
        if (c.eof && c.raw.empty()) {
            lock.unlock();
            for (;;) pause();  // no more keys, ever: sleep until the process ends
        }
        if (c.waiting) {  // another _getch waits on the input: its turn ends when it has read
            c.turn.wait(lock);
            continue;
        }
        int waitMs = -1;
        if (c.escPending) {
            long ms = MsUntil(c.escDeadline);
            waitMs = ms < 0 ? 0 : static_cast<int>(ms) + 1;
        }
        c.waiting = true;
        lock.unlock();
        struct pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, waitMs);
        lock.lock();
        c.waiting = false;
        c.turn.notify_all();
        if (r > 0 && (p.revents & POLLNVAL)) {
            lock.unlock();
            for (;;) pause();
        }
    }
}

void ClearScreen(void) {
    if (!isatty(STDOUT_FILENO)) return;
    fputs("\x1b[2J\x1b[H", stdout);
    fflush(stdout);
}

}  // extern "C"
