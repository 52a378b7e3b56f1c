// Handles and errors.
//
// Win32 semantics: a HANDLE names a kernel object until CloseHandle; closing a bad or
// already-closed handle fails with ERROR_INVALID_HANDLE. GetLastError/SetLastError keep
// one value per thread, with Win32's numbers. Here handle values come from a counter and
// are never reused, and a registry maps live values to objects (see internal.h).
// The current-process pseudo handle (HANDLE)-1 is not in the registry: CloseHandle on it
// succeeds and does nothing, as on Windows (where closing a pseudo handle "has no effect"),
// so it stays usable by the priority calls. (INVALID_HANDLE_VALUE has the same value, and
// closing it succeeds on Windows for the same reason.)
#include <cerrno>
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"

namespace m24win::detail {
namespace {

struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = 0x100;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may outlive static dtors
    return *r;
}

thread_local DWORD t_lastError = 0;

}  // namespace

HANDLE Register(std::shared_ptr<Object> object) {
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    uintptr_t value = r.next;
    r.next += 4;
    r.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Lookup(HANDLE handle) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == r.objects.end()) return nullptr;
    return it->second;
}

void LookupMany(const HANDLE* handles, size_t count, std::shared_ptr<Object>* out) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    for (size_t i = 0; i < count; ++i) {
        auto it = r.objects.find(reinterpret_cast<uintptr_t>(handles[i]));
        out[i] = it == r.objects.end() ? nullptr : it->second;
    }
}

std::shared_ptr<Object> Unregister(HANDLE handle) {
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == r.objects.end()) return nullptr;
    std::shared_ptr<Object> o = std::move(it->second);
    r.objects.erase(it);
    return o;
}

std::mutex& WaitMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& WaitCv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

DWORD ErrnoToWin32(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENODEV:
        case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
        case EIO: return ERROR_GEN_FAILURE;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case ELOOP: return ERROR_BAD_PATHNAME;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
    if (handle == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1))) return TRUE;  // the pseudo handle
    std::shared_ptr<Object> o = Unregister(handle);
    if (!o) return Fail(ERROR_INVALID_HANDLE);
    o->OnClose();
    return TRUE;
}

}  // extern "C"
