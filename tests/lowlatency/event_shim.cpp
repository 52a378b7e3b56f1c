// Preloaded into a program under test: counts the events it creates and closes, and can
// refuse one CreateEventA call.
//
//   LOWLAT_EVENT_LOG=<file>      at exit: "created=<n> open=<n>" (events not closed)
//   LOWLAT_EVENT_FAIL_AT=<k>     the k-th CreateEventA (from 1) fails with ERROR_NOT_ENOUGH_MEMORY
#include <dlfcn.h>
#include <winapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

std::mutex g_mutex;
std::set<HANDLE>* g_open = nullptr;  // never freed: the count is written at the very end
long g_created = 0;
long g_calls = 0;

using CreateEventFn = HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
using CloseHandleFn = BOOL (*)(HANDLE);

CreateEventFn RealCreateEvent() {
    static CreateEventFn fn = reinterpret_cast<CreateEventFn>(dlsym(RTLD_NEXT, "CreateEventA"));
    return fn;
}

CloseHandleFn RealCloseHandle() {
    static CloseHandleFn fn = reinterpret_cast<CloseHandleFn>(dlsym(RTLD_NEXT, "CloseHandle"));
    return fn;
}

__attribute__((destructor)) void WriteEventLog() {
    const char* path = getenv("LOWLAT_EVENT_LOG");
    if (path == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (FILE* f = fopen(path, "w")) {
        fprintf(f, "created=%ld open=%zu\n", g_created, g_open ? g_open->size() : size_t(0));
        fclose(f);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                                           BOOL initialState, LPCSTR name) {
    long n;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        n = ++g_calls;
    }
    const char* failAt = getenv("LOWLAT_EVENT_FAIL_AT");
    if (failAt != nullptr && atol(failAt) == n) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = RealCreateEvent()(attributes, manualReset, initialState, name);
    if (h != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_created++;
        if (g_open == nullptr) g_open = new std::set<HANDLE>;
        g_open->insert(h);
    }
    return h;
}

__attribute__((visibility("default"))) BOOL CloseHandle(HANDLE handle) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_open != nullptr) g_open->erase(handle);
    }
    return RealCloseHandle()(handle);
}

}  // extern "C"
