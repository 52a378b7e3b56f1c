// The device library: loaded and bound once per process, when the first module is listed
// or opened.
//
// The library is loaded by its name at run time, as M24_Clock does: Qusbapi.dll on Windows
// (its exports by ordinal, GetDllVersion 1 and CreateQInstance 2), the simulated
// libqusbapi.so.1 (or libqusbapi.so) elsewhere, looked for beside the program, beside the
// platform layer, then on the system's search path. It stays loaded for the rest of the
// process. The adapters call the two entry points through the pointers pGetDllVersion and
// pCreateQInstance; they are set once, under the thread-safe initialisation of a local
// static, and never change afterwards. pCreateQInstance points at f_CreateQInstance, which
// also tells the calling thread which model interface it made, so that a handle keeps the
// interface behind its adapter (for the module memory and the TTL lines).
//
// Versions: the library takes version 3.3 of the device library, which the M24 tools'
// M610 programs need, and 3.4, which M24_Clock needs, so that one installed device library
// serves the tools and programs built on this library alike. The adapters accept 3.4
// alone; their calls of the M610 interface are those of 3.3 as well, so pGetDllVersion
// (f_GetDllVersion) shows them a 3.3 library as 3.4. An M840 interface that a 3.3 library
// does not make leaves its modules unopened, as with any library that lacks it.
#include <cstring>

#include "internal.h"

namespace {

PFN_CreateQInstance f_LibraryCreateQInstance = nullptr;
PFN_GetDllVersion f_LibraryGetDllVersion = nullptr;

bool f_VersionTaken(DWORD version) { return version == RequiredDllVersion || version == ClockDllVersion; }

DWORD QAPI f_GetDllVersion() {
    DWORD version = f_LibraryGetDllVersion();
    return f_VersionTaken(version) ? ClockDllVersion : version;
}

// The last interface the library made on this thread, for m24i_create_adapter.
thread_local void* t_LastInterface = nullptr;

LPVOID QAPI f_CreateQInstance(const char* name) {
    LPVOID made = f_LibraryCreateQInstance(name);
    t_LastInterface = made;
    return made;
}

bool f_Bind() {
#ifdef _WIN32
    HMODULE library = LoadLibraryA("Qusbapi.dll");
    if (library == nullptr) return false;
    PFN_GetDllVersion version = reinterpret_cast<PFN_GetDllVersion>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, MAKEINTRESOURCEA(1))));
    PFN_CreateQInstance create = reinterpret_cast<PFN_CreateQInstance>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, MAKEINTRESOURCEA(2))));
#else
    HMODULE library = LoadLibraryA("libqusbapi.so.1");
    if (library == nullptr) library = LoadLibraryA("libqusbapi.so");
    if (library == nullptr) return false;
    PFN_GetDllVersion version = reinterpret_cast<PFN_GetDllVersion>(GetProcAddress(library, "GetDllVersion"));
    PFN_CreateQInstance create = reinterpret_cast<PFN_CreateQInstance>(GetProcAddress(library, "CreateQInstance"));
#endif
    if (version == nullptr || create == nullptr) return false;
    f_LibraryCreateQInstance = create;
    f_LibraryGetDllVersion = version;
    pGetDllVersion = f_GetDllVersion;
    pCreateQInstance = f_CreateQInstance;
    return true;
}

}  // namespace

int m24i_bind_library() {
    static const bool bound = f_Bind();
    if (!bound) return M24_ERR_LIBRARY;
    // The version is asked every time: the library may change its answer (the simulated
    // one follows its configuration).
    return f_VersionTaken(f_LibraryGetDllVersion()) ? M24_OK : M24_ERR_LIBRARY;
}

ICM24* m24i_create_adapter(const char* model, void** model_interface) {
    t_LastInterface = nullptr;
    ICM24* adapter = CreateAdapterInstance(model);
    *model_interface = adapter != nullptr ? t_LastInterface : nullptr;
    return adapter;
}

extern "C" {

M24_API int m24_version(int* major, int* minor, int* patch) {
    if (major != nullptr) *major = M24_VERSION_MAJOR;
    if (minor != nullptr) *minor = M24_VERSION_MINOR;
    if (patch != nullptr) *patch = M24_VERSION_PATCH;
    return M24_OK;
}

M24_API const char* m24_status_text(int status) {
    switch (status) {
        case M24_OK: return "success";
        case M24_ERR_ARGUMENT: return "invalid argument";
        case M24_ERR_LIBRARY: return "the device library is missing or of a version not supported";
        case M24_ERR_NOT_FOUND: return "no such module";
        case M24_ERR_BUSY: return "the module or the stream is in use";
        case M24_ERR_STATE: return "the call does not fit the state of the module";
        case M24_ERR_DEVICE: return "a module operation failed";
        case M24_ERR_IO: return "a transfer on the data handle failed";
        case M24_ERR_TIMEOUT: return "the time-out passed";
        case M24_ERR_OVERRUN: return "the module dropped samples";
        case M24_ERR_UNDERRUN: return "the DAC ran out of frames";
        case M24_ERR_NO_DAC: return "the module has no usable DAC";
        case M24_ERR_UNSUPPORTED: return "the model does not have this function";
        case M24_ERR_NO_MEMORY: return "memory could not be had";
        case M24_ERR_STOPPED: return "the stream was stopped";
        default: return "unknown status";
    }
}

}  // extern "C"
