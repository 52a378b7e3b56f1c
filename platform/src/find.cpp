// Directory search: FindFirstFileA / FindNextFileA / FindClose.
//
// Win32 semantics: the pattern's last component may hold '*' (any run, also empty) and '?'
// (one character; a run of them before a '.' or at the end also fewer, so "adc???.dat"
// matches adc7.dat), matched case-insensitively against whole names ("adc*.dat" matches
// adc001.dat and ADC7.DAT but neither adc001.dat.bak nor xadc1.dat; "*.*" matches every
// name). The search returns the first match with its name, attributes and size; then one
// per FindNextFileA, which fails with ERROR_NO_MORE_FILES at the end. No match gives
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; a missing directory ERROR_PATH_NOT_FOUND.
// Here the directory is read once at FindFirstFileA and matches are returned sorted by name
// ("." and ".." included when they match, as on Windows). '\' is accepted as a separator.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace m24win::detail {

std::string NativePath(const char* name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

namespace {

struct Find : Object {
    Find() : Object(Kind::Find) {}
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A run of '?' that ends the pattern or stands before a '.' also matches fewer characters
// when the name ends or reaches a '.' there (so "adc???.dat" matches adc7.dat), as on Windows.
bool DosQuestionRun(const char* p) {
    while (*p == '?') ++p;
    return *p == '.' || *p == '\0';
}

bool Match(const char* p, const char* s) {
    for (;;) {
        if (*p == '\0') return *s == '\0';
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return true;
            for (;; ++s) {
                if (Match(p, s)) return true;
                if (*s == '\0') return false;
            }
        }
        if (*p == '?') {
            if ((*s == '.' || *s == '\0') && DosQuestionRun(p)) {
                while (*p == '?') ++p;
                continue;
            }
            if (*s == '\0') return false;
            ++p;
            ++s;
            continue;
        }
        if (Lower(*p) != Lower(*s)) return false;
        ++p;
        ++s;
    }
}

FILETIME ToFileTime(const struct timespec& ts) {
    uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

}  // namespace

bool WildcardMatch(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*.*") == 0) return true;
    return Match(pattern, name);
}

// A file reads FILE_ATTRIBUTE_ARCHIVE, as every file that Windows' file systems made or
// wrote does (FILE_ATTRIBUTE_NORMAL means no attribute at all and never comes back for one).
DWORD AttributesOf(const struct stat& st) {
    DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs;
}

}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (pattern == nullptr || data == nullptr || *pattern == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = NativePath(pattern);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        int e = errno;
        SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(e));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<Find>();
    while (struct dirent* ent = readdir(d)) {
        if (!WildcardMatch(last.c_str(), ent->d_name)) continue;
        size_t len = std::strlen(ent->d_name);
        if (len >= MAX_PATH) continue;
        struct stat st;
        std::string full = dir + "/" + ent->d_name;
        if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
        WIN32_FIND_DATAA fd;
        std::memset(&fd, 0, sizeof fd);
        fd.dwFileAttributes = AttributesOf(st);
        fd.ftCreationTime = ToFileTime(st.st_ctim);
        fd.ftLastAccessTime = ToFileTime(st.st_atim);
        fd.ftLastWriteTime = ToFileTime(st.st_mtim);
        if (!S_ISDIR(st.st_mode)) {
            uint64_t size = static_cast<uint64_t>(st.st_size);
            fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            fd.nFileSizeLow = static_cast<DWORD>(size);
        }
        std::memcpy(fd.cFileName, ent->d_name, len + 1);
        find->entries.push_back(fd);
    }
    closedir(d);
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::sort(find->entries.begin(), find->entries.end(),
              [](const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) { return std::strcmp(a.cFileName, b.cFileName) < 0; });
    *data = find->entries[0];
    find->next = 1;
    HANDLE h = Register(std::move(find));
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
    auto find = LookupAs<Find>(handle, Kind::Find);
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // One search is used by one thread at a time, as on Windows.
    if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    if (!LookupAs<Find>(handle, Kind::Find)) return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(handle);
}

}  // extern "C"
