// Internal plumbing shared by the layer's source files (not installed, not for programs).
//
// Handles: every kernel object (event, thread, device, file, find search) is a C++ object
// owned by shared_ptr and registered under a handle value from a never-reused counter
// (multiples of 4 from 0x100, like Windows' small handle values). A closed or never-issued
// handle is therefore detected by lookup, never dereferenced.
//
// Waits: one process-wide mutex + condition variable guards the state of every waitable
// object (events, threads) and the completion status of device requests. It is a leaf
// lock: nothing calls out of the layer while holding it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "m24win/win32.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define M24WIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define M24WIN_SANITIZED 1
#endif
#endif

#define M24WIN_INTERNAL __attribute__((visibility("default")))

namespace m24win::detail {

enum class Kind { Event, Thread, Device, File, Find };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // Called once by CloseHandle/FindClose after the handle left the registry.
    virtual void OnClose() {}
    const Kind kind;
};

// Events and threads. `signalled` is guarded by WaitMutex().
struct Waitable : Object {
    Waitable(Kind k, bool autoReset_, bool initial) : Object(k), autoReset(autoReset_), signalled(initial) {}
    const bool autoReset;
    bool signalled;
};

HANDLE Register(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE handle);  // null when not a live handle
// Looks up several handles under one lock (null entries for dead handles).
void LookupMany(const HANDLE* handles, size_t count, std::shared_ptr<Object>* out);
std::shared_ptr<Object> Unregister(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle, Kind kind) {
    std::shared_ptr<Object> o = Lookup(handle);
    if (!o || o->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(std::move(o));
}

std::mutex& WaitMutex();
std::condition_variable& WaitCv();

// errno -> Win32 error.
DWORD ErrnoToWin32(int err);
// Sets the last error and returns FALSE / the given value, for one-line error returns.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Completion status in OVERLAPPED::Internal: STATUS_PENDING while pending, 0 on success,
// else 0xE0000000 | Win32 error (never equal to STATUS_PENDING).
constexpr ULONG_PTR kStatusErrorBit = 0xE0000000u;
inline ULONG_PTR EncodeStatus(DWORD error) { return error == 0 ? 0 : (kStatusErrorBit | error); }
inline DWORD DecodeStatus(ULONG_PTR status) {
    return status == 0 ? 0 : static_cast<DWORD>(status & ~kStatusErrorBit);
}
inline ULONG_PTR LoadInternal(const OVERLAPPED* ov) { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); }
inline void StoreInternal(OVERLAPPED* ov, ULONG_PTR v) { __atomic_store_n(&ov->Internal, v, __ATOMIC_RELEASE); }

// Synchronous file I/O (files.cpp), called by ReadFile/WriteFile for file handles.
BOOL FileRead(Object& file, void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);
BOOL FileWrite(Object& file, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);

// Share modes (share.cpp). ClaimShare restricts the file open on `fd` (readable: open for
// reading) by the access and share mode of a new open: ERROR_SUCCESS, or
// ERROR_SHARING_VIOLATION (ERROR_TOO_MANY_OPEN_FILES: no descriptor for the claim) with
// nothing held. *lockFd is a second descriptor holding the
// restriction, to be closed with the handle, or -1 when fd itself holds it (or none).
DWORD ClaimShare(int fd, bool readable, DWORD access, DWORD shareMode, int* lockFd);
// Claims the deletion of a plain file: ERROR_SHARING_VIOLATION while an open handle does not
// share deletion (ERROR_TOO_MANY_OPEN_FILES: no descriptor to look); else *holder is a
// descriptor to close after the unlink, or -1.
DWORD ClaimDeletion(const std::string& path, int* holder);

// '\\' -> '/' (paths written for Windows work unchanged).
std::string NativePath(const char* name);
// errno of a failed path operation -> Win32 (ENOENT: file or path not found).
DWORD PathError(const std::string& path, int err);
// Case-insensitive '*'/'?' match of a whole name (find.cpp).
bool WildcardMatch(const char* pattern, const char* name);
// FILE_ATTRIBUTE_* of a stat result (find.cpp).
DWORD AttributesOf(const struct stat& st);

}  // namespace m24win::detail
