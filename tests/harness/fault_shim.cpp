// Preloaded into a program under test (e2e::Preload): counts the events it creates and
// closes and the system calls below it makes, and refuses the one a variable names.
//
//   E2E_EVENT_LOG=<file>      at exit: "created=<n> open=<n>" (events not closed)
//   E2E_EVENT_FAIL_AT=<k>     the k-th CreateEventA (from 1) fails with ERROR_NOT_ENOUGH_MEMORY
//   E2E_THREAD_FAIL_AT=<k>    the k-th CreateThread (from 1) fails with ERROR_NOT_ENOUGH_MEMORY
//   E2E_LOAD_FAIL=<name>      LoadLibraryA(name) fails with ERROR_MOD_NOT_FOUND, as for a
//                             library that is not installed
//   E2E_VERSION_FAIL=1        GetFileVersionInfoSizeA fails with ERROR_RESOURCE_TYPE_NOT_FOUND,
//                             as for an executable without version information
//   E2E_CALL_LOG=<file>       at exit: one line "<call>=<n>" for each call below that was made,
//                             with the number of times (the failure points a run offers)
//   E2E_FAIL=<call>:<k>       the k-th (from 1) of these calls fails, as the system would:
//     CreateEventA, CreateThread (ERROR_NOT_ENOUGH_MEMORY, as E2E_EVENT_FAIL_AT and
//       E2E_THREAD_FAIL_AT, which count the same calls);
//     CreateFileA (INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED); ReadFile (ERROR_READ_FAULT),
//       WriteFile (ERROR_DISK_FULL), SetFilePointer (INVALID_SET_FILE_POINTER,
//       ERROR_NEGATIVE_SEEK), SetEndOfFile (ERROR_ACCESS_DENIED), each only on a handle that
//       CreateFileA returned: the module's data handle and the console are not counted, their
//       failures are the simulated module's stream faults;
//     FindFirstFileA (INVALID_HANDLE_VALUE), FindNextFileA, DeleteFileA (ERROR_ACCESS_DENIED),
//       GetFileAttributesA (INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED);
//     _open, _fstati64, _lseeki64 (-1, errno EACCES), _read (-1, errno EIO);
//     LoadLibraryA (ERROR_MOD_NOT_FOUND), GetProcAddress (ERROR_PROC_NOT_FOUND),
//       GetFileVersionInfoSizeA, GetFileVersionInfoA, VerQueryValueA
//       (ERROR_RESOURCE_TYPE_NOT_FOUND).
#include <dlfcn.h>
#include <fcntl.h>
#include <winapi.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex g_mutex;
std::set<HANDLE>* g_open = nullptr;  // never freed: the count is written at the very end
long g_created = 0;
long g_calls = 0;
long g_threadCalls = 0;

// Calls made per name (E2E_CALL_LOG), and the one call E2E_FAIL names.
std::map<std::string, long>* g_counts = nullptr;  // never freed, as g_open
std::set<HANDLE>* g_files = nullptr;              // handles CreateFileA returned, still open

// Counts a call of `name`; true when E2E_FAIL names this one.
bool Counted(const char* name) {
    long n;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_counts == nullptr) g_counts = new std::map<std::string, long>;
        n = ++(*g_counts)[name];
    }
    const char* fail = getenv("E2E_FAIL");
    if (fail == nullptr) return false;
    const char* colon = strrchr(fail, ':');
    return colon != nullptr && size_t(colon - fail) == strlen(name) && strncmp(fail, name, strlen(name)) == 0 &&
           atol(colon + 1) == n;
}

// The same for a call on `handle`, counted only when it is an ordinary file of CreateFileA's.
bool CountedOnFile(const char* name, HANDLE handle) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_files == nullptr || g_files->count(handle) == 0) return false;
    }
    return Counted(name);
}

template <class Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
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
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const char* path = getenv("E2E_EVENT_LOG")) {
        if (FILE* f = fopen(path, "w")) {
            fprintf(f, "created=%ld open=%zu\n", g_created, g_open ? g_open->size() : size_t(0));
            fclose(f);
        }
    }
    if (const char* path = getenv("E2E_CALL_LOG")) {
        if (FILE* f = fopen(path, "w")) {
            if (g_counts != nullptr)
                for (const auto& [name, n] : *g_counts) fprintf(f, "%s=%ld\n", name.c_str(), n);
            fclose(f);
        }
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                                           BOOL initialState, LPCSTR name) {
    const bool failNamed = Counted("CreateEventA");
    if (FailsNow("E2E_EVENT_FAIL_AT", &g_calls) || failNamed) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    using Fn = HANDLE (*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    static Fn real = Real<Fn>("CreateEventA");
    HANDLE h = real(attributes, manualReset, initialState, name);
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
        if (g_files != nullptr) g_files->erase(handle);
    }
    using Fn = BOOL (*)(HANDLE);
    static Fn real = Real<Fn>("CloseHandle");
    return real(handle);
}

__attribute__((visibility("default"))) HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                                           LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                                           DWORD flags, LPDWORD threadId) {
    const bool failNamed = Counted("CreateThread");
    if (FailsNow("E2E_THREAD_FAIL_AT", &g_threadCalls) || failNamed) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    using Fn = HANDLE (*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    static Fn real = Real<Fn>("CreateThread");
    return real(attributes, stackSize, start, parameter, flags, threadId);
}

__attribute__((visibility("default"))) HMODULE LoadLibraryA(LPCSTR name) {
    const bool failNamed = Counted("LoadLibraryA");
    const char* failing = getenv("E2E_LOAD_FAIL");
    if (failNamed || (failing != nullptr && name != nullptr && strcmp(failing, name) == 0)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    using Fn = HMODULE (*)(LPCSTR);
    static Fn real = Real<Fn>("LoadLibraryA");
    return real(name);
}

__attribute__((visibility("default"))) DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
    const bool failNamed = Counted("GetFileVersionInfoSizeA");
    const char* fail = getenv("E2E_VERSION_FAIL");
    if (failNamed || (fail != nullptr && strcmp(fail, "1") == 0)) {
        if (handle != nullptr) *handle = 0;
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    using Fn = DWORD (*)(LPCSTR, LPDWORD);
    static Fn real = Real<Fn>("GetFileVersionInfoSizeA");
    return real(path, handle);
}

// ---- Files, run-time loading and version information: counted, and failing on request ----

__attribute__((visibility("default"))) HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode,
                                                          LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                                          DWORD flags, HANDLE templateFile) {
    if (Counted("CreateFileA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    using Fn = HANDLE (*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    static Fn real = Real<Fn>("CreateFileA");
    HANDLE h = real(name, access, shareMode, attributes, disposition, flags, templateFile);
    if (h != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_files == nullptr) g_files = new std::set<HANDLE>;
        g_files->insert(h);
    }
    return h;
}

__attribute__((visibility("default"))) BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done,
                                                     LPOVERLAPPED overlapped) {
    if (CountedOnFile("ReadFile", file)) {
        if (done != nullptr) *done = 0;
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    using Fn = BOOL (*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static Fn real = Real<Fn>("ReadFile");
    return real(file, buffer, bytes, done, overlapped);
}

__attribute__((visibility("default"))) BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done,
                                                      LPOVERLAPPED overlapped) {
    if (CountedOnFile("WriteFile", file)) {
        if (done != nullptr) *done = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    using Fn = BOOL (*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static Fn real = Real<Fn>("WriteFile");
    return real(file, buffer, bytes, done, overlapped);
}

__attribute__((visibility("default"))) DWORD SetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
    if (CountedOnFile("SetFilePointer", file)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    using Fn = DWORD (*)(HANDLE, LONG, PLONG, DWORD);
    static Fn real = Real<Fn>("SetFilePointer");
    return real(file, distance, high, method);
}

__attribute__((visibility("default"))) BOOL SetEndOfFile(HANDLE file) {
    if (CountedOnFile("SetEndOfFile", file)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    using Fn = BOOL (*)(HANDLE);
    static Fn real = Real<Fn>("SetEndOfFile");
    return real(file);
}

__attribute__((visibility("default"))) HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (Counted("FindFirstFileA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    using Fn = HANDLE (*)(LPCSTR, LPWIN32_FIND_DATAA);
    static Fn real = Real<Fn>("FindFirstFileA");
    return real(pattern, data);
}

__attribute__((visibility("default"))) BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    if (Counted("FindNextFileA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    using Fn = BOOL (*)(HANDLE, LPWIN32_FIND_DATAA);
    static Fn real = Real<Fn>("FindNextFileA");
    return real(find, data);
}

__attribute__((visibility("default"))) BOOL DeleteFileA(LPCSTR name) {
    if (Counted("DeleteFileA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    using Fn = BOOL (*)(LPCSTR);
    static Fn real = Real<Fn>("DeleteFileA");
    return real(name);
}

__attribute__((visibility("default"))) DWORD GetFileAttributesA(LPCSTR name) {
    if (Counted("GetFileAttributesA")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    using Fn = DWORD (*)(LPCSTR);
    static Fn real = Real<Fn>("GetFileAttributesA");
    return real(name);
}

__attribute__((visibility("default"))) int _open(const char* name, int flags, ...) {
    int mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    if (Counted("_open")) {
        errno = EACCES;
        return -1;
    }
    using Fn = int (*)(const char*, int, ...);
    static Fn real = Real<Fn>("_open");
    return real(name, flags, mode);
}

__attribute__((visibility("default"))) int _read(int fd, void* buffer, unsigned int count) {
    if (Counted("_read")) {
        errno = EIO;
        return -1;
    }
    using Fn = int (*)(int, void*, unsigned int);
    static Fn real = Real<Fn>("_read");
    return real(fd, buffer, count);
}

__attribute__((visibility("default"))) int _fstati64(int fd, struct _stati64* status) {
    if (Counted("_fstati64")) {
        errno = EACCES;
        return -1;
    }
    using Fn = int (*)(int, struct _stati64*);
    static Fn real = Real<Fn>("_fstati64");
    return real(fd, status);
}

__attribute__((visibility("default"))) long long _lseeki64(int fd, long long offset, int origin) {
    if (Counted("_lseeki64")) {
        errno = EACCES;
        return -1;
    }
    using Fn = long long (*)(int, long long, int);
    static Fn real = Real<Fn>("_lseeki64");
    return real(fd, offset, origin);
}

__attribute__((visibility("default"))) FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (Counted("GetProcAddress")) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    using Fn = FARPROC (*)(HMODULE, LPCSTR);
    static Fn real = Real<Fn>("GetProcAddress");
    return real(module, name);
}

__attribute__((visibility("default"))) BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD length, LPVOID data) {
    if (Counted("GetFileVersionInfoA")) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    using Fn = BOOL (*)(LPCSTR, DWORD, DWORD, LPVOID);
    static Fn real = Real<Fn>("GetFileVersionInfoA");
    return real(path, handle, length, data);
}

__attribute__((visibility("default"))) BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer,
                                                           UINT* length) {
    if (Counted("VerQueryValueA")) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    using Fn = BOOL (*)(LPCVOID, LPCSTR, LPVOID*, UINT*);
    static Fn real = Real<Fn>("VerQueryValueA");
    return real(block, subBlock, buffer, length);
}

}  // extern "C"
