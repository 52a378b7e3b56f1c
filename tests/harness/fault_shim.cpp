// Preloaded into a program under test (e2e::Preload): counts the events it creates and
// closes, and can refuse one CreateEventA or CreateThread call.
//
//   E2E_EVENT_LOG=<file>      at exit: "created=<n> open=<n>" (events not closed)
//   E2E_EVENT_FAIL_AT=<k>     the k-th CreateEventA (from 1) fails with ERROR_NOT_ENOUGH_MEMORY
//   E2E_THREAD_FAIL_AT=<k>    the k-th CreateThread (from 1) fails with ERROR_NOT_ENOUGH_MEMORY
//   E2E_LOAD_FAIL=<name>      LoadLibraryA(name) fails with ERROR_MOD_NOT_FOUND, as for a
//                             library that is not installed
//   E2E_VERSION_FAIL=1        GetFileVersionInfoSizeA fails with ERROR_RESOURCE_TYPE_NOT_FOUND,
//                             as for an executable without version information
#include <dlfcn.h>
#include <winapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

std::mutex g_mutex;
std::set<HANDLE>* g_open = nullptr;  // never freed: the count is written at the very end
long g_created = 0;
long g_calls = 0;
long g_threadCalls = 0;

using CreateEventFn = HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
using CloseHandleFn = BOOL (*)(HANDLE);
using CreateThreadFn = HANDLE (*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

CreateEventFn RealCreateEvent() {
    static CreateEventFn fn = reinterpret_cast<CreateEventFn>(dlsym(RTLD_NEXT, "CreateEventA"));
    return fn;
}

CloseHandleFn RealCloseHandle() {
    static CloseHandleFn fn = reinterpret_cast<CloseHandleFn>(dlsym(RTLD_NEXT, "CloseHandle"));
    return fn;
}

using LoadLibraryFn = HMODULE (*)(LPCSTR);
using VersionSizeFn = DWORD (*)(LPCSTR, LPDWORD);

LoadLibraryFn RealLoadLibrary() {
    static LoadLibraryFn fn = reinterpret_cast<LoadLibraryFn>(dlsym(RTLD_NEXT, "LoadLibraryA"));
    return fn;
}

VersionSizeFn RealVersionSize() {
    static VersionSizeFn fn = reinterpret_cast<VersionSizeFn>(dlsym(RTLD_NEXT, "GetFileVersionInfoSizeA"));
    return fn;
}

CreateThreadFn RealCreateThread() {
    static CreateThreadFn fn = reinterpret_cast<CreateThreadFn>(dlsym(RTLD_NEXT, "CreateThread"));
    return fn;
}

// True when this is the call `variable` names (its k-th, from 1).
bool FailsNow(const char* variable, long* calls) {
    long n;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        n = ++*calls;
    }
    const char* failAt = getenv(variable);
    return failAt != nullptr && atol(failAt) == n;
}

__attribute__((destructor)) void WriteEventLog() {
    const char* path = getenv("E2E_EVENT_LOG");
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
    if (FailsNow("E2E_EVENT_FAIL_AT", &g_calls)) {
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

__attribute__((visibility("default"))) HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                                           LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                                           DWORD flags, LPDWORD threadId) {
    if (FailsNow("E2E_THREAD_FAIL_AT", &g_threadCalls)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return RealCreateThread()(attributes, stackSize, start, parameter, flags, threadId);
}

__attribute__((visibility("default"))) HMODULE LoadLibraryA(LPCSTR name) {
    const char* failing = getenv("E2E_LOAD_FAIL");
    if (failing != nullptr && name != nullptr && strcmp(failing, name) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return RealLoadLibrary()(name);
}

__attribute__((visibility("default"))) DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
    const char* fail = getenv("E2E_VERSION_FAIL");
    if (fail != nullptr && strcmp(fail, "1") == 0) {
        if (handle != nullptr) *handle = 0;
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return RealVersionSize()(path, handle);
}

}  // extern "C"
