// Library-wide services shared by the module objects: the call trace and the exit flag.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <cstdint>
#include <string>

namespace m24sim {

struct Config;
struct ModuleSpec;
struct Error;

// Queues one line for the call trace (M24SIM_TRACE), if tracing is on; printf format. Only
// queued: may be called under a module's lock.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a library call's own line, which also ends the call's slice on the timeline;
// it is in the file when this returns (never call it under a module's lock).
void TraceCall(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True once the process has started to exit: engine threads then stop touching anything.
bool Exiting();
// At the entry of every call: once the process exits, a call from another thread waits
// until the exit's last words are written (at most kExitGateMs), so that the locks they
// need come free.
void ExitGate();

// How long the exit waits for a lock held by a call in progress, and for the diagnostic
// files to be written out.
constexpr int kExitWaitMs = 1000;
constexpr int kExitWriteMs = 2000;
constexpr int kExitGateMs = 5000;

// Waits at most `ms` until the trace lines made so far are in the file.
void FlushTrace(int ms);

// Takes the lock if it comes free within `ms` milliseconds (used only at process exit,
// where another thread may be stuck inside a call).
inline bool TryLockFor(std::unique_lock<std::mutex>& lock, int ms) {
    for (int i = 0; i < ms; i++) {
        if (lock.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lock.try_lock();
}

// A module interface object the library keeps track of, for the report at process exit.
class Instance {
public:
    // The report of a module still open ("" when none) into `report`; false when it could
    // not be taken within kExitWaitMs (a call in progress holds the object).
    virtual bool ExitReport(std::string& report) = 0;
    virtual const Config* GetConfig() const = 0;

protected:
    ~Instance() = default;
};
void RegisterInstance(Instance* instance);
void UnregisterInstance(Instance* instance);

// Counts a call against the matching fault entries (the library's and the module's); true,
// with `err` set, when one fires.
bool Injected(Config* config, ModuleSpec* setup, const char* op, bool hasAddress, uint32_t address, bool hasValue,
              int64_t value, Error& err);
// Where the final-state report goes ("" = nowhere), "%p" expanded.
std::string ReportPath(const Config* config);
// Writes the report to `path` (a temporary file renamed over it), or refuses with one
// "m24sim:" line when a link, FIFO, device or directory stands there.
void WriteReport(const std::string& path, const std::string& text);

// The module interfaces (m610.cpp, m840.cpp) and the base interface (m840.cpp); each returns
// the object as the library hands it out (IQM610* / IQM840* / IQUSBBASE*).
void* NewM610Instance(Config* config);
void* NewM840Instance(Config* config);
void* NewBaseInstance(Config* config);

}  // namespace m24sim
