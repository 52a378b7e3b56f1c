// The timeline: what the simulated modules did over time, written as a Trace Event Format
// file (a JSON array of events) that trace viewers open as they are.
//
// One file per process, named by M24SIM_TIMELINE or the configuration's `timeline` key.
// Per open module a track group (a "process" numbered kModulePidBase + slot) holds the ADC
// and DAC FIFO fill as counters sampled at the engine tick, every read and write request on
// the data handle as an async slice from submission to completion, and instant events for
// overruns, underruns, injected faults, unplug and engine stalls. Every library call is a
// slice on the thread that made it, in the program's own process. Timestamps are the
// module's clock (wall time less the host stalls it stood still through) in microseconds
// since the recording started; calls with no module open use the wall clock, which the
// module's clock equals until its first pause.
//
// Each event is queued whole for the file's writer thread (diagfile.h), which writes it 100 ms
// later at the latest; a module's lock is never held over a write. A process that is killed
// leaves an array without its closing bracket, which the viewers accept; process exit (and
// switching to another file) adds "recording stop" and closes the array.
//
// Every hook first checks On(), a relaxed atomic load: with the timeline off nothing else
// runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace m24sim {

namespace timeline {

extern std::atomic<bool> g_on;
inline bool On() { return g_on.load(std::memory_order_relaxed); }

// The track group of the module in `slot`: a number no process id reaches (Linux process
// ids stay below 2^22).
constexpr int64_t kModulePidBase = 4194304;

// Records into `path` (expanded) from now on ("" stops recording), through a queue of at
// most `queueBytes`. The same path again changes nothing; another one closes the file in use
// first. Called where the configuration is read, never under a module's lock.
void Configure(const std::string& path, size_t queueBytes);
// Process exit: "recording stop", the closing bracket, and nothing recorded afterwards.
// Waits at most `ms`; false when the end could not be written in that time.
bool Finish(int ms);

// The wall clock the modules' clocks derive from (ns).
int64_t WallNs();

// ---- Module events (called under the module's lock; `ns` on the module's clock) ----------
void ModuleOpened(int slot, const char* model, const std::string& serial, int64_t ns);
// Once per engine tick, and with the final-state report: the counters when they changed,
// and an instant for the overruns and underruns added since the last call.
void EngineTick(int slot, int64_t ns, uint64_t adcFill, uint64_t dacFill, uint64_t adcOverruns, uint64_t dacUnderruns);
void RequestBegin(int slot, int64_t ns, bool write, uint64_t number, uint32_t bytes);
void RequestEnd(int slot, int64_t ns, bool write, uint64_t number, uint32_t bytes, uint32_t status);
// A submission the module refused (ReadFile/WriteFile failed at once).
void RequestRefused(int slot, int64_t ns, bool write, uint64_t number, uint32_t bytes, uint32_t error);
// An injected data-handle fault taking effect: `fault` is its configuration key
// ("write_stall", "read_error", ...), `number` the request (0: none).
void StreamFault(int slot, int64_t ns, const char* fault, uint64_t number, uint32_t error);
void Unplugged(int slot, int64_t ns);
// The DAC's output clock started; its first `injectedUnderruns` periods find no frame.
void DacClockStarted(int slot, int64_t ns, uint64_t injectedUnderruns);
// Nothing advanced the streaming module for `gapNs`; its clock stood still for `pausedNs`.
void EngineStall(int slot, int64_t ns, int64_t gapNs, int64_t pausedNs);

// ---- Calls ----------------------------------------------------------------------------------
// A library call in progress on this thread: made at its start, ended by CallEnded with the
// call's trace line. `pausedNs` is the time the addressed module's clock stood still so far
// (0 with no module), so the slice is on that module's clock.
class CallSlice {
public:
    explicit CallSlice(int64_t pausedNs = 0);
    ~CallSlice();
    CallSlice(const CallSlice&) = delete;
    CallSlice& operator=(const CallSlice&) = delete;

private:
    friend void CallEnded(const char* line);
    friend void CallFault(const char* op, uint32_t error, const std::string& text);
    bool on_;
    int64_t offset_ = 0;
    int64_t start_ = 0;
    bool ended_ = false;
    CallSlice* outer_ = nullptr;
};
// Ends this thread's innermost call slice: name up to '(', the whole line as its argument.
void CallEnded(const char* line);
// An injected fault of the call in progress on this thread.
void CallFault(const char* op, uint32_t error, const std::string& text);

}  // namespace timeline
}  // namespace m24sim
