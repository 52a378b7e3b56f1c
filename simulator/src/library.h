// Library-wide services shared by the module objects: the call trace and the exit flag.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace m24sim {

// Appends one line to the call trace (M24SIM_TRACE), if tracing is on; printf format.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

}  // namespace m24sim
