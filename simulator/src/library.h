// Library-wide services shared by the module objects: the call trace and the exit flag.
#pragma once

namespace m24sim {

// Appends one line to the call trace (M24SIM_TRACE), if tracing is on; printf format.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True once the process has started to exit: engine threads then stop touching anything.
bool Exiting();

}  // namespace m24sim
