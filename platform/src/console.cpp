// Console keys: _kbhit, _getch; ClearScreen.
//
// Win32 (C runtime) semantics: _kbhit tells without blocking whether a key is waiting, that
// is whether _getch would return at once; _getch returns the next key without echo or line
// buffering, in the codes console_keys.cpp gives. ClearScreen clears a terminal on standard
// output and leaves anything else alone.
//
// Reading: on a terminal the first key read sets it up (console_mode.cpp). A key is only
// what the decoder has decided: an unknown sequence is no key (_kbhit does not report it),
// an Escape is reported once it is known to be a lone one. When standard input is not a
// terminal, keys are its bytes; at its end no key is ever pending and _getch blocks for
// good (sleeping, not polling).
// Calls may come from several threads; the buffer is guarded, one reader at a time. While a
// _getch waits on the input, it alone reads it: a _kbhit on another thread meanwhile reports
// only keys already read (a key it took out of the input would not wake the waiting _getch),
// and a second _getch waits for the first to have read. A waiting _getch also wakes when the
// process lived through a signal, to switch the terminal to key-at-a-time mode again.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "console.h"
#include "internal.h"

namespace m24win::detail {
namespace {

struct Console {
    std::mutex mutex;
    bool initialised = false;
    bool tty = false;
    bool eof = false;
    bool waiting = false;          // a _getch waits on the input: nobody else reads it
    std::condition_variable turn;  // the waiting _getch has read (or given up its wait)
    KeyDecoder decoder{false};
    std::deque<int> keys;  // decoded codes
};

Console& console() {
    static Console* c = new Console;
    return *c;
}

void InitLocked(Console& c) {
    if (c.initialised) return;
    c.initialised = true;
    c.tty = TerminalStart();
    c.decoder = KeyDecoder(c.tty);
}

long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
        c.decoder.Feed(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) return;
    }
}

// Initialises, switches the terminal again if it is back as found, reads what is there
// (unless a waiting _getch owns the input) and decodes it.
void PrepareLocked(Console& c) {
    InitLocked(c);
    if (c.tty) TerminalReapply();
    if (!c.waiting) FillLocked(c);
    c.decoder.Decode(NowMs(), c.keys);
}

[[noreturn]] void SleepForGood(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    for (;;) pause();  // no more keys, ever: sleep until the process ends
}

}  // namespace
}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

int _kbhit(void) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    PrepareLocked(c);
    return c.keys.empty() ? 0 : 1;
}

int _getch(void) {
    Console& c = console();
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        PrepareLocked(c);
        if (!c.keys.empty()) {
            int k = c.keys.front();
            c.keys.pop_front();
            return k;
        }
        if (c.eof && !c.decoder.Holding()) SleepForGood(lock);
        if (c.waiting) {  // another _getch waits on the input: its turn ends when it has read
            c.turn.wait(lock);
            continue;
        }
        const long long escWait = c.decoder.WaitMs(NowMs());
        const int waitMs = escWait < 0 ? -1 : static_cast<int>(escWait) + 1;
        const int wakeFd = c.tty ? TerminalWakeFd() : -1;
        c.waiting = true;
        lock.unlock();
        struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = poll(p, wakeFd >= 0 ? 2 : 1, waitMs);
        if (r > 0 && (p[1].revents & POLLIN)) TerminalTakeWake();
        lock.lock();
        c.waiting = false;
        c.turn.notify_all();
        if (r > 0 && (p[0].revents & POLLNVAL)) SleepForGood(lock);
    }
}

void ClearScreen(void) {
    if (!isatty(STDOUT_FILENO)) return;
    fputs("\x1b[2J\x1b[H", stdout);
    fflush(stdout);
}

}  // extern "C"
