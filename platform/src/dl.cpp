// Run-time loading: LoadLibraryA, GetProcAddress, FreeLibrary.
//
// Win32 semantics: LoadLibraryA loads a module by name (a bare name is looked up first in
// the program's own directory) and returns its HMODULE, or NULL with
// ERROR_MOD_NOT_FOUND; GetProcAddress finds an export by name (ordinals, "names" below
// 0x10000, fail here with ERROR_PROC_NOT_FOUND); FreeLibrary unloads.
// Here: dlopen/dlsym/dlclose. A bare name is tried in the directory of /proc/self/exe,
// then in the directory of this library (an installed tree keeps the device library there,
// as Windows keeps system libraries in its own directory), then through the normal dlopen
// search. A name ending in ".dll" is also tried as lib<name>.so and <name>.so (as given and
// lower-cased), so sources written for Windows load the POSIX build of the same library
// unchanged.
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "internal.h"

namespace {

std::string ExeDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    std::string p(buf);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// The directory this library was loaded from.
std::string LayerDir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ExeDir), &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string p(info.dli_fname);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::vector<std::string> Candidates(const std::string& name) {
    std::vector<std::string> out{name};
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".dll") {
            std::string base = name.substr(0, name.size() - 4);
            std::string lower = base;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const std::string& b : {base, lower}) {
                out.push_back("lib" + b + ".so");
                out.push_back(b + ".so");
            }
        }
    }
    return out;
}

}  // namespace

using namespace m24win::detail;

extern "C" {

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = NativePath(fileName);
    if (name.find('/') != std::string::npos) {
        void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
        return h;
    }
    std::vector<std::string> names = Candidates(name);
    for (const std::string& dir : {ExeDir(), LayerDir()}) {
        if (dir.empty()) continue;
        for (const std::string& n : names) {
            std::string full = dir + "/" + n;
            if (access(full.c_str(), F_OK) != 0) continue;
            if (void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        }
    }
    for (const std::string& n : names) {
        if (void* h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(module, procName);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC f;
    static_assert(sizeof f == sizeof sym, "function and data pointers have one size");
    __builtin_memcpy(&f, &sym, sizeof f);
    return f;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || dlclose(module) != 0) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

}  // extern "C"
