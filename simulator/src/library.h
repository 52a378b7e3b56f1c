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

// Appends one line to the call trace (M24SIM_TRACE), if tracing is on; printf format.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a library call's own line, which also ends the call's slice on the timeline.
void TraceCall(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True once the process has started to exit: engine threads then stop touching anything.
bool Exiting();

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
    // The report of a module still open, or "" when none.
    virtual std::string ExitReport() = 0;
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
// Where the final-state report goes ("" = nowhere).
std::string ReportPath(const Config* config);

// The module interfaces (m610.cpp, m840.cpp) and the base interface (m840.cpp); each returns
// the object as the library hands it out (IQM610* / IQM840* / IQUSBBASE*).
void* NewM610Instance(Config* config);
void* NewM840Instance(Config* config);
void* NewBaseInstance(Config* config);

}  // namespace m24sim
