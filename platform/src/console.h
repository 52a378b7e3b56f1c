// The console's parts, shared by its three files (not installed, not for programs):
// console_mode.cpp switches the terminal and puts it back (signals included),
// console_keys.cpp turns the bytes read into the codes _getch returns, and console.cpp
// reads the keys (_kbhit, _getch).
#pragma once

#include <cstddef>
#include <deque>

namespace m24win::detail {

// ---- terminal mode (console_mode.cpp) ----

// Sets the terminal up on the first key read: saves its settings, puts the layer's signal
// handlers in front and switches it to key-at-a-time mode. False when standard input is no
// terminal (then nothing is switched, ever).
bool TerminalStart();
// From a key read: switches to key-at-a-time mode again where the terminal is back in the
// mode it was found in though the process lives on (after a signal, a stop), unless a
// signal handler or a stop on another thread holds it there.
void TerminalReapply();
// Readable after the process survived a signal: a key read waiting on the input wakes up and
// switches the terminal again where the signal handler could not. -1 before TerminalStart.
int TerminalWakeFd();
// Empties TerminalWakeFd.
void TerminalTakeWake();

// ---- key decoder (console_keys.cpp) ----

// Bytes in, the codes _getch returns out. Keeps what cannot be decided yet (an Escape
// that may begin a sequence). Time is passed in, so that the decoder itself reads no clock.
class KeyDecoder {
public:
    // The time after an Escape within which the rest of a sequence must arrive.
    static constexpr long long kEscapeWaitMs = 40;

    // terminal: decode a terminal's keys; else every byte is a key as it is.
    explicit KeyDecoder(bool terminal) : terminal_(terminal) {}
    void Feed(const unsigned char* bytes, size_t count);
    // Appends to `keys` the codes of what can be decided at `nowMs` (milliseconds of a
    // monotonic clock).
    void Decode(long long nowMs, std::deque<int>& keys);
    // Milliseconds after `nowMs` at which an undecided Escape will be decided; -1: none waits.
    long long WaitMs(long long nowMs) const;
    // Bytes fed and not decided yet.
    bool Holding() const { return !raw_.empty(); }

private:
    bool terminal_;
    std::deque<unsigned char> raw_;  // bytes fed, not yet decoded
    bool escPending_ = false;        // raw_ starts with an undecided Escape
    long long escDeadlineMs_ = 0;
};

}  // namespace m24win::detail
