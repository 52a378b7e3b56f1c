// The timeline recorder: events formatted under one lock, each queued whole for the file's
// writer (diagfile.h). See timeline.h for what is recorded.
#include "timeline.h"

#include "diagfile.h"
#include "library.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace m24sim {
namespace timeline {

// Records module and call events as a JSON array of trace events, timed in microseconds from the
// start of the recording. Configure ends the old file and starts the new one, and Finish ends
// recording for good. In between, each event function takes the recorder's mutex, opens an event
// with Begin or a helper built on it, appends its fields and closes it with End, which decides
// when the buffer goes out. Under the mutex, fd tells whether there is a file to record into.
// Calls in progress are linked per thread through t_call.
std::atomic<bool> g_on{false};

namespace {

constexpr int kSlots = 128;
constexpr int kLatencyMs = 100;  // an event reaches the file at the latest this much later

// What has been said about one slot's module in the present file.
struct SlotTrack {
    bool named = false;            // its track group's name is in the file
    std::string label;             // "M610 slot 0 (S/N 610A0001)"
    bool counted = false;          // counters written at least once
    // The fill levels last seen; EngineTick writes a counter only when its level differs.
    uint64_t adcFill = 0, dacFill = 0;
    // The totals last seen; the growth since then is what an overrun or underrun event reports.
    uint64_t overruns = 0, underruns = 0;
};

struct Recorder {
    std::mutex mu;
    std::string path;              // the file in use (or that was refused); "" = none
    std::unique_ptr<DiagFile> file;
    bool finished = false;         // process exit: nothing more at all
    int64_t epoch = 0;             // wall ns of "recording start": ts 0
    std::string buffer;            // the event being formatted
    std::array<SlotTrack, kSlots> slots;
};

// Never destroyed: engine threads and exit handlers may still record while the process ends.
Recorder& R() {
    // Initialising a function's static is thread-safe, so the first callers may race here.
    static Recorder* r = new Recorder;
    return *r;
}

long ProcessId() {
    static long pid = static_cast<long>(getpid());
    return pid;
}

long ThreadId() {
#ifdef _WIN32
    thread_local long tid = static_cast<long>(GetCurrentThreadId());
#else
    thread_local long tid = static_cast<long>(syscall(SYS_gettid));
#endif
    return tid;
}

// Each slot is shown as a process of its own, which gives the module a track group apart from the
// program's threads. The same number serves as its thread id.
long long ModulePid(int slot) { return kModulePidBase + slot; }

using ull = unsigned long long;
using ll = long long;

thread_local CallSlice* t_call = nullptr;  // the innermost call in progress on this thread

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped,
// valid UTF-8 kept, any other byte replaced by U+FFFD.
void AppendString(std::string& out, const char* text) {
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            p++;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            p++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            p++;
        } else {
            // Length of a well-formed sequence starting here, or 0.
            size_t n = 0;
            uint32_t cp = 0;
            // A lead byte outside these ranges, such as 0xC0 or 0xFF, leaves n at 0 and is
            // replaced.
            if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
            else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
            else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
            for (size_t i = 1; i < n; i++) {
                // The terminating zero is no continuation byte, so a sequence cut off by the end
                // of the string stops here and nothing is read past it.
                if ((p[i] & 0xC0) != 0x80) {
                    n = 0;
                    break;
                }
                // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82 and then 0x20AC.
                cp = (cp << 6) | (p[i] & 0x3F);
            }
            // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
            if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
                n = 0;
            if (n == 0) {
                out += "\\ufffd";
                // Skips just the one bad byte, so a valid character right after a broken sequence
                // is kept.
                p++;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
        }
    }
    out += '"';
}

void AppendTs(const Recorder& r, std::string& out, int64_t ns) {
    int64_t d = ns - r.epoch;
    // The sign is handled apart because -500 / 1000 is 0 and would lose it: -500 ns prints as
    // -0.500 and 1234567 ns as 1234.567. Negative times occur for a call that began before this
    // recording did.
    uint64_t a = d < 0 ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
    char b[40];
    std::snprintf(b, sizeof b, "%s%llu.%03llu", d < 0 ? "-" : "", ull(a / 1000), ull(a % 1000));
    out += b;
}

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* format, ...) {
    // Longer output is cut at 255 characters, which would break the JSON, so text of unknown
    // length goes through AppendString instead.
    char b[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(b, sizeof b, format, args);
    va_end(args);
    if (n > 0) out.append(b, std::min(static_cast<size_t>(n), sizeof b - 1));
}

// Starts an event: the separator, then the opening brace. The caller appends the fields
// and calls End, which queues it for the file (whole events only, never waiting).
bool Begin(Recorder& r) {
    if (!r.file || r.file->Ended()) return false;
    r.buffer = ",\n{";
    return true;
}

void End(Recorder& r) {
    r.buffer += '}';
    r.file->Put(r.buffer);
    r.buffer.clear();
}

// The program's own track group is named at the start of every file.
std::string ProgramNameEvent() {
#if defined(__GLIBC__)
    const char* name = program_invocation_short_name;
#else
    const char* name = "program";
#endif
    std::string e;
    Appendf(e, R"(
{"ph":"M","name":"process_name","pid":%ld,"args":{"name":)", ProcessId());
    AppendString(e, name);
    e += "}}";
    return e;
}

// The module's track group gets its name (once per file) before its first event.
void NameSlot(Recorder& r, int slot) {
    // The index is not checked here; BeginModule has refused slots outside the array.
    SlotTrack& t = r.slots[static_cast<size_t>(slot)];
    if (t.named || !Begin(r)) return;
    t.named = true;
    std::string label = t.label.empty() ? "slot " + std::to_string(slot) : t.label;
    Appendf(r.buffer, R"("ph":"M","name":"process_name","pid":%lld,"args":{"name":)", ModulePid(slot));
    AppendString(r.buffer, label.c_str());
    r.buffer += "}";
    End(r);
    // Asked again because the End above may have written out, failed and closed the file.
    if (!Begin(r)) return;
    Appendf(r.buffer, R"("ph":"M","name":"thread_name","pid":%lld,"tid":%lld,"args":{"name":"module"})",
            ModulePid(slot), ModulePid(slot));
    End(r);
}

// A module event: named slot, then the common fields up to the timestamp.
bool BeginModule(Recorder& r, int slot, int64_t ns, const char* ph, const char* name) {
    if (slot < 0 || slot >= kSlots || !r.file) return false;
    NameSlot(r, slot);
    if (!Begin(r)) return false;
    Appendf(r.buffer, R"("ph":"%s","name":"%s","pid":%lld,"tid":%lld,"ts":)", ph, name, ModulePid(slot),
            ModulePid(slot));
    AppendTs(r, r.buffer, ns);
    return true;
}

// Instant on the module's own track.
bool BeginInstant(Recorder& r, int slot, int64_t ns, const char* name) {
    if (!BeginModule(r, slot, ns, "i", name)) return false;
    r.buffer += R"(,"s":"t")";
    return true;
}

// Ends the file in use: "recording stop" and the closing bracket, queued even onto a full
// queue. Returns the file, to be closed once the recorder's lock is released (closing waits
// for its writer).
std::unique_ptr<DiagFile> Stop(Recorder& r) {
    if (!r.file) return nullptr;
    std::string end = R"(,
{"ph":"i","s":"g","name":"recording stop","pid":)" + std::to_string(ProcessId()) + R"(,"tid":)" +
                      std::to_string(ThreadId()) + R"(,"ts":)";
    AppendTs(r, end, WallNs());
    end += "}\n]\n";
    r.file->Put(end, true);
    return std::move(r.file);
}

// Opens `path` for recording. Returns the line to tell when it cannot be ("" when it can).
std::string Start(Recorder& r, const std::string& path, size_t queueBytes) {
    r.path = path;
    for (SlotTrack& t : r.slots) {
        t.named = false;
        t.counted = false;
    }
    if (path.empty()) return "";
    DiagFile::Options o;
    o.noun = "timeline";
    o.records = "events";
    o.latencyMs = kLatencyMs;
    o.queueBytes = queueBytes;
    o.failText = [path](const std::string& reason, uint64_t, bool) {
        return path + ": the timeline cannot be written: " + reason + "; recording stopped";
    };
    std::string why;
    r.file = DiagFile::Open(path, o, why);
    if (!r.file) return "m24sim: " + path + ": the timeline " + why + "; no timeline is recorded\n";
    r.epoch = WallNs();
    // The array's opening, the program's name and "recording start" go in as one record:
    // every later event starts with its separator.
    std::string start = "[" + ProgramNameEvent();
    Appendf(start, R"(,
{"ph":"i","s":"g","name":"recording start","pid":%ld,"tid":%ld,"ts":0.000})", ProcessId(), ThreadId());
    r.file->Put(start, true);
    return "";
}

const char* StatusName(uint32_t status) {
    switch (status) {
        case 0: return "done";
        case 121: return "timed out";       // ERROR_SEM_TIMEOUT
        case 995: return "cancelled";       // ERROR_OPERATION_ABORTED
        case 1167: return "disconnected";   // ERROR_DEVICE_NOT_CONNECTED
        default: return "failed";
    }
}

}  // namespace

// The steady clock does not jump when the system time is changed. Its origin is arbitrary, so only
// differences between two readings mean something.
int64_t WallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Configure(const std::string& path, size_t queueBytes) {
    Recorder& r = R();
    std::unique_ptr<DiagFile> old;
    std::string told;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        if (r.finished || path == r.path) return;
        old = Stop(r);
        told = Start(r, path, queueBytes);
        g_on = r.file != nullptr;
    }
    // Outside the lock, which engine ticks take: neither the message nor the wait for the
    // old file's writer holds a module up.
    if (!told.empty()) std::fputs(told.c_str(), stderr);
    if (old) old->Close(DiagFile::kCloseWaitMs);
}

bool Finish(int ms) {
    Recorder& r = R();
    std::unique_lock<std::mutex> lock(r.mu, std::defer_lock);
    g_on = false;
    if (!TryLockFor(lock, ms)) return false;
    r.finished = true;
    std::unique_ptr<DiagFile> file = Stop(r);
    lock.unlock();
    return !file || file->Close(ms);
}

void ModuleOpened(int slot, const char* model, const std::string& serial, int64_t ns) {
    if (slot < 0 || slot >= kSlots) return;
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    SlotTrack& t = r.slots[static_cast<size_t>(slot)];
    std::string label = std::string(model) + " slot " + std::to_string(slot) + " (S/N " + serial + ")";
    if (t.label != label) t.named = false;  // another module in this slot: say so
    // Label and totals are kept even when nothing is being recorded, ready for a file that is
    // started later.
    t.label = label;
    t.counted = false;
    t.overruns = t.underruns = 0;
    if (!BeginInstant(r, slot, ns, "module open")) return;
    End(r);
}

void EngineTick(int slot, int64_t ns, uint64_t adcFill, uint64_t dacFill, uint64_t adcOverruns, uint64_t dacUnderruns) {
    if (slot < 0 || slot >= kSlots) return;
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.file) return;
    SlotTrack& t = r.slots[static_cast<size_t>(slot)];
    if ((!t.counted || adcFill != t.adcFill) && BeginModule(r, slot, ns, "C", "ADC FIFO")) {
        Appendf(r.buffer, R"(,"args":{"samples":%llu})", ull(adcFill));
        End(r);
    }
    if ((!t.counted || dacFill != t.dacFill) && BeginModule(r, slot, ns, "C", "DAC FIFO")) {
        Appendf(r.buffer, R"(,"args":{"frames":%llu})", ull(dacFill));
        End(r);
    }
    t.counted = true;
    t.adcFill = adcFill;
    t.dacFill = dacFill;
    // The counts start again from 0 at START_ADC / START_DAC.
    if (adcOverruns < t.overruns) t.overruns = 0;
    if (dacUnderruns < t.underruns) t.underruns = 0;
    if (adcOverruns > t.overruns && BeginInstant(r, slot, ns, "ADC overrun")) {
        Appendf(r.buffer, R"(,"args":{"lost":%llu,"total":%llu})", ull(adcOverruns - t.overruns), ull(adcOverruns));
        End(r);
    }
    if (dacUnderruns > t.underruns && BeginInstant(r, slot, ns, "DAC underrun")) {
        Appendf(r.buffer, R"(,"args":{"periods":%llu,"total":%llu})", ull(dacUnderruns - t.underruns),
                ull(dacUnderruns));
        End(r);
    }
    t.overruns = adcOverruns;
    t.underruns = dacUnderruns;
}

void RequestBegin(int slot, int64_t ns, bool write, uint64_t number, uint32_t bytes) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!BeginModule(r, slot, ns, "b", write ? "write" : "read")) return;
    // Begin and end are paired by category and id, such as "s0w12" for write 12 on slot 0.
    // RequestEnd must build the same id and use the same name.
    Appendf(r.buffer, R"(,"cat":"request","id":"s%d%c%llu","args":{"request":%llu,"bytes":%lu})", slot,
            write ? 'w' : 'r', ull(number), ull(number), static_cast<unsigned long>(bytes));
    End(r);
}

void RequestEnd(int slot, int64_t ns, bool write, uint64_t number, uint32_t bytes, uint32_t status) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!BeginModule(r, slot, ns, "e", write ? "write" : "read")) return;
    Appendf(r.buffer,
            R"(,"cat":"request","id":"s%d%c%llu","args":{"bytes":%lu,"status":%lu,"result":"%s"})", slot,
            write ? 'w' : 'r', ull(number), static_cast<unsigned long>(bytes), static_cast<unsigned long>(status),
            StatusName(status));
    End(r);
}

void RequestRefused(int slot, int64_t ns, bool write, uint64_t number, uint32_t bytes, uint32_t error) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    // An instant instead of a begin, since no RequestEnd has to close it.
    if (!BeginInstant(r, slot, ns, "request refused")) return;
    Appendf(r.buffer, R"(,"args":{"request":%llu,"direction":"%s","bytes":%lu,"error":%lu})", ull(number),
            write ? "write" : "read", static_cast<unsigned long>(bytes), static_cast<unsigned long>(error));
    End(r);
}

void StreamFault(int slot, int64_t ns, const char* fault, uint64_t number, uint32_t error) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!BeginInstant(r, slot, ns, "injected fault")) return;
    r.buffer += R"(,"args":{"fault":)";
    AppendString(r.buffer, fault);
    Appendf(r.buffer, R"(,"request":%llu,"error":%lu})", ull(number), static_cast<unsigned long>(error));
    End(r);
}

void Unplugged(int slot, int64_t ns) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!BeginInstant(r, slot, ns, "unplug")) return;
    End(r);
}

void DacClockStarted(int slot, int64_t ns, uint64_t injectedUnderruns) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!BeginInstant(r, slot, ns, "DAC clock start")) return;
    End(r);
    // The second event appears only when underruns are injected, with the same timestamp as the
    // clock start.
    if (injectedUnderruns == 0 || !BeginInstant(r, slot, ns, "injected fault")) return;
    Appendf(r.buffer, R"(,"args":{"fault":"dac_underruns","periods":%llu})", ull(injectedUnderruns));
    End(r);
}

void EngineStall(int slot, int64_t ns, int64_t gapNs, int64_t pausedNs) {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!BeginInstant(r, slot, ns, "engine stall")) return;
    Appendf(r.buffer, R"(,"args":{"gap_us":%lld,"paused_us":%lld})", ll(gapNs / 1000), ll(pausedNs / 1000));
    End(r);
}

// The paused time is taken once and subtracted from both start and end, so the duration stays the
// real elapsed time. on_ records whether this slice was linked in, because recording may be
// switched while the call runs.
CallSlice::CallSlice(int64_t pausedNs) : on_(On()) {
    if (!on_) return;
    offset_ = pausedNs;
    start_ = WallNs() - offset_;
    outer_ = t_call;
    t_call = this;
}

CallSlice::~CallSlice() {
    // Restores the enclosing call, which requires slices on a thread to be destroyed in reverse
    // order of construction.
    if (on_) t_call = outer_;
}

void CallEnded(const char* line) {
    CallSlice* s = t_call;
    if (s == nullptr || s->ended_ || !On()) return;
    s->ended_ = true;
    int64_t end = WallNs() - s->offset_;
    std::string name(line, std::strcspn(line, "( "));
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!Begin(r)) return;
    r.buffer += R"("ph":"X","cat":"call","name":)";
    AppendString(r.buffer, name.c_str());
    Appendf(r.buffer, R"(,"pid":%ld,"tid":%ld,"ts":)", ProcessId(), ThreadId());
    AppendTs(r, r.buffer, s->start_);
    r.buffer += R"(,"dur":)";
    AppendTs(r, r.buffer, r.epoch + (end - s->start_));
    r.buffer += R"(,"args":{"call":)";
    AppendString(r.buffer, line);
    r.buffer += "}";
    End(r);
}

void CallFault(const char* op, uint32_t error, const std::string& text) {
    if (!On()) return;
    CallSlice* s = t_call;
    int64_t ns = WallNs() - (s != nullptr ? s->offset_ : 0);
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!Begin(r)) return;
    Appendf(r.buffer, R"("ph":"i","s":"t","cat":"fault","name":"injected fault","pid":%ld,"tid":%ld,"ts":)", ProcessId(),
            ThreadId());
    AppendTs(r, r.buffer, ns);
    r.buffer += R"(,"args":{"op":)";
    AppendString(r.buffer, op);
    Appendf(r.buffer, R"(,"error":%lu,"text":)", static_cast<unsigned long>(error));
    AppendString(r.buffer, text.c_str());
    r.buffer += "}";
    End(r);
}

}  // namespace timeline
}  // namespace m24sim
