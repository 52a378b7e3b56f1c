// Console keys: the bytes a terminal sends, decoded to the codes _getch returns.
//
// Win32 (C runtime) semantics: _getch returns a key's character; keys without a character
// arrive as two codes: 0xE0 then the scan code for arrows and Home/End/Ins/Del/PgUp/PgDn
// (Up 0x48, Down 0x50, Left 0x4B, Right 0x4D, Home 0x47, End 0x4F, PgUp 0x49, PgDn 0x51,
// Ins 0x52, Del 0x53), 0 then the code for function keys (F1..F10 0x3B..0x44, F11 0x85,
// F12 0x86). Enter reads as 13 and Backspace as 8.
//
// A terminal sends such keys as escape sequences (CSI "ESC [ ... final", SS3 "ESC O x", the
// Linux console's "ESC [ [ A..E" for F1..F5); modifiers in the parameters (Ctrl+Up "ESC [ 1 ;
// 5 A") are ignored. An Escape followed by anything but '[' or 'O' is Alt+key: 27, then the
// key. A lone Escape press (nothing following within kEscapeWaitMs) reads as 27, and what
// came after the wait reads as keys. A complete sequence with no two-code form is dropped:
// it is no key. Line feed reads as 13 (Enter) and DEL as 8 (Backspace).
// When the input is not a terminal, every byte is a key as it is (ESC included).
#include "console.h"

namespace m24win::detail {
namespace {

struct Mapped {
    int lead, code;
};

// The codes of a complete CSI/SS3 sequence: raw[0] = ESC, raw[1] = '[' or 'O', raw[end] =
// the final byte. False: no two-code form (the sequence is dropped).
bool MapSequence(const std::deque<unsigned char>& raw, size_t end, Mapped* out) {
    const unsigned char final = raw[end];
    if (raw[1] == '[' && end == 3 && raw[2] == '[') {  // Linux console F1..F5: ESC [ [ A..E
        if (final < 'A' || final > 'E') return false;
        *out = {0, 0x3B + (final - 'A')};
        return true;
    }
    if (final == '~') {
        int n = 0;
        for (size_t i = 2; i < end && raw[i] >= '0' && raw[i] <= '9'; ++i) n = n * 10 + (raw[i] - '0');
        struct {
            int n;
            Mapped key;
        } static const table[] = {
            {1, {0xE0, 0x47}}, {7, {0xE0, 0x47}}, {4, {0xE0, 0x4F}}, {8, {0xE0, 0x4F}}, {2, {0xE0, 0x52}},
            {3, {0xE0, 0x53}}, {5, {0xE0, 0x49}}, {6, {0xE0, 0x51}}, {11, {0, 0x3B}},   {12, {0, 0x3C}},
            {13, {0, 0x3D}},   {14, {0, 0x3E}},   {15, {0, 0x3F}},   {17, {0, 0x40}},   {18, {0, 0x41}},
            {19, {0, 0x42}},   {20, {0, 0x43}},   {21, {0, 0x44}},   {23, {0, 0x85}},   {24, {0, 0x86}},
        };
        for (const auto& t : table) {
            if (t.n == n) {
                *out = t.key;
                return true;
            }
        }
        return false;
    }
    switch (final) {
        case 'A': *out = {0xE0, 0x48}; return true;
        case 'B': *out = {0xE0, 0x50}; return true;
        case 'C': *out = {0xE0, 0x4D}; return true;
        case 'D': *out = {0xE0, 0x4B}; return true;
        case 'H': *out = {0xE0, 0x47}; return true;
        case 'F': *out = {0xE0, 0x4F}; return true;
        case 'P': *out = {0, 0x3B}; return true;
        case 'Q': *out = {0, 0x3C}; return true;
        case 'R': *out = {0, 0x3D}; return true;
        case 'S': *out = {0, 0x3E}; return true;
        default: return false;
    }
}

// The index of the final byte of the sequence raw starts with (ESC '[' or ESC 'O'); 0 while
// it is incomplete.
size_t SequenceEnd(const std::deque<unsigned char>& raw) {
    if (raw.size() < 3) return 0;
    size_t i = 2;
    if (raw[1] == '[' && raw[2] == '[') i = 3;  // ESC [ [ X
    for (; i < raw.size(); ++i) {
        const unsigned char x = raw[i];
        if (raw[1] == 'O' || (x >= 0x40 && x <= 0x7E)) return i;
    }
    return 0;
}

}  // namespace

void KeyDecoder::Feed(const unsigned char* bytes, size_t count) { raw_.insert(raw_.end(), bytes, bytes + count); }

void KeyDecoder::Decode(long long nowMs, std::deque<int>& keys) {
    while (!raw_.empty()) {
        unsigned char b = raw_.front();
        if (!terminal_) {
            keys.push_back(b);
            raw_.pop_front();
            continue;
        }
        if (b != 0x1B) {
            raw_.pop_front();
            if (b == 0x7F) b = 8;  // Backspace
            if (b == '\n') b = '\r';
            keys.push_back(b);
            continue;
        }
        // Escape: a lone press, Alt+key, or the start of a sequence.
        const bool timedOut = escPending_ && nowMs >= escDeadlineMs_;
        if (raw_.size() >= 2 && raw_[1] != '[' && raw_[1] != 'O') {
            raw_.pop_front();
            keys.push_back(27);
            escPending_ = false;
            continue;
        }
        if (size_t end = SequenceEnd(raw_); end != 0) {
            Mapped key;
            if (MapSequence(raw_, end, &key)) {
                keys.push_back(key.lead);
                keys.push_back(key.code);
            }
            raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(end) + 1);
            escPending_ = false;
            continue;
        }
        if (timedOut) {  // nothing more came: a lone Escape (what followed reads as keys)
            raw_.pop_front();
            keys.push_back(27);
            escPending_ = false;
            continue;
        }
        if (!escPending_) {
            escPending_ = true;
            escDeadlineMs_ = nowMs + kEscapeWaitMs;
        }
        return;  // undecided for now
    }
}

long long KeyDecoder::WaitMs(long long nowMs) const {
    if (!escPending_) return -1;
    return escDeadlineMs_ > nowMs ? escDeadlineMs_ - nowMs : 0;
}

}  // namespace m24win::detail
