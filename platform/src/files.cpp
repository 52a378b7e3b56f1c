// Files: CreateFileA, synchronous ReadFile/WriteFile on files, SetFilePointer, SetEndOfFile,
// DeleteFileA, GetFileAttributesA, GetTickCount, and the C runtime's
// _open/_read/_lseek/_lseeki64/_close.
//
// Win32 semantics: CreateFileA opens or creates per disposition (CREATE_NEW fails with
// ERROR_FILE_EXISTS, OPEN_EXISTING/TRUNCATE_EXISTING with ERROR_FILE_NOT_FOUND;
// CREATE_ALWAYS/OPEN_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS) and
// returns INVALID_HANDLE_VALUE on failure; a file it made is gone again when it fails after
// all (a share claim refused, no descriptor for it), one that was there stays as it was.
// FILE_FLAG_WRITE_THROUGH -> O_DSYNC;
// FILE_FLAG_SEQUENTIAL_SCAN -> posix_fadvise(SEQUENTIAL). The share mode holds as long as
// the handle (share.cpp): an open or DeleteFileA that it refuses fails with
// ERROR_SHARING_VIOLATION before anything is truncated or removed. _open shares reading and
// writing (not deletion) like the Windows runtime, and fails with EACCES where that refuses
// (EMFILE when no descriptor is left for the share claim). _open never waits for a peer, as
// on Windows: a FIFO opens at once for reading (with no writer its reads find the end) and
// fails with ENXIO for writing when nothing reads it.
// ReadFile returns TRUE with 0 bytes at end of file. WriteFile loops over short writes and
// retries EINTR; a write that cannot complete fails with the mapped error and reports the
// bytes written. An OVERLAPPED on a file gives the file offset and is completed at once
// (status + event) before the call returns TRUE. errno maps to Win32 errors as in
// ErrnoToWin32 (ENOENT 2, EACCES 5, EEXIST 80, ENOSPC/EFBIG 112, ...).
// GetFileAttributesA: directory -> FILE_ATTRIBUTE_DIRECTORY, any other file ->
// FILE_ATTRIBUTE_ARCHIVE (as Windows marks every file it made or wrote), with
// FILE_ATTRIBUTE_READONLY added when nobody may write it; missing ->
// INVALID_FILE_ATTRIBUTES with the error set. GetTickCount: CLOCK_MONOTONIC in ms,
// truncated to 32 bits (wraps after 49.7 days). _lseek takes and returns a `long`, which is
// 32 bits on Windows: offsets past 2 GiB need _lseeki64 there, which is 64-bit everywhere.
// SetFilePointer moves a file handle's position (FILE_BEGIN/FILE_CURRENT/FILE_END; with
// `distanceHigh` the distance is 64-bit and its high half comes back there) and returns the
// low 32 bits of the new position, INVALID_SET_FILE_POINTER with the error set on failure
// (a negative position: ERROR_NEGATIVE_SEEK). SetEndOfFile makes the file end at the
// handle's position (shortening or extending it).
// _fstati64 gives the kind of file as the Windows runtime names it (devices, terminals and
// block devices _S_IFCHR; pipes, FIFOs and sockets _S_IFIFO) and its size.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "m24win/device.h"
#include "internal.h"

namespace m24win::detail {

// ENOENT means "file not found" when the directory exists, else "path not found".
DWORD PathError(const std::string& path, int err) {
    if (err != ENOENT) return ErrnoToWin32(err);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    std::string parent = path.substr(0, slash);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

namespace {

struct File : Object {
    File(int fd_, int lockFd_) : Object(Kind::File), fd(fd_), lockFd(lockFd_) {}
    ~File() override {
        if (fd >= 0) ::close(fd);
        if (lockFd >= 0) ::close(lockFd);
    }
    void OnClose() override {}
    int fd;
    int lockFd;  // holds the share mode when fd cannot (write-only), else -1
};

// Truncation after the share mode was granted (an open that fails leaves the file as it
// was). A descriptor not open for writing truncates through a second one. Like O_TRUNC,
// it leaves devices and pipes alone.
int TruncateOpened(int fd, bool writable) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (writable) return ::ftruncate(fd, 0) == 0 ? 0 : errno;
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int w = ::open(self, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (w < 0) return errno;
    ::close(w);
    return 0;
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens `path` for CreateFileA; `flags` carry O_CREAT (and O_EXCL for CREATE_NEW) where the
// disposition creates. *existed: the file was there; *created: this open made it (and so
// may remove it again). A file that appears or goes between the looks is looked at again.
int OpenPerDisposition(const std::string& path, int flags, mode_t mode, bool* existed, bool* created) {
    if (flags & O_EXCL) {
        int fd = OpenRetrying(path, flags, mode);
        *created = fd >= 0;
        return fd;
    }
    if (!(flags & O_CREAT)) return OpenRetrying(path, flags, mode);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = OpenRetrying(path, flags & ~O_CREAT, mode);
        if (fd >= 0 || errno != ENOENT) {
            *existed = fd >= 0;
            return fd;
        }
        fd = OpenRetrying(path, flags | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) {
            *created = fd >= 0;
            return fd;
        }
    }
    // Still neither (a link to a missing file, say): created, but not known to be by this
    // open alone, so never removed.
    return OpenRetrying(path, flags, mode);
}

// Removes the file a failed CreateFileA made, as DeleteFileA would (not while another
// handle refuses deletion), and only while the name still leads to that file.
void RemoveMade(const std::string& path, const struct stat& made) {
    int holder = -1;
    if (ClaimDeletion(path, &holder) != ERROR_SUCCESS) return;
    struct stat now {};
    const int r = holder >= 0 ? ::fstat(holder, &now) : ::lstat(path.c_str(), &now);
    if (r == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) (void)::unlink(path.c_str());
    if (holder >= 0) ::close(holder);
}

// Access rights of a C runtime open, as the Windows runtime asks for them.
DWORD CrtAccess(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY: return GENERIC_WRITE;
        case O_RDWR: return GENERIC_READ | GENERIC_WRITE;
        default: return GENERIC_READ;
    }
}

// _open's second descriptors (write-only opens), closed by _close.
std::mutex g_crtLocksMutex;
std::map<int, int> g_crtLocks;

off_t OffsetOf(const OVERLAPPED* ov) {
    return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

}  // namespace

BOOL FileRead(Object& o, void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
    File& f = static_cast<File&>(o);
    DWORD total = 0;
    DWORD err = ERROR_SUCCESS;
    char* p = static_cast<char*>(buffer);
    while (total < count) {
        ssize_t n = ov ? ::pread(f.fd, p + total, count - total, OffsetOf(ov) + total)
                       : ::read(f.fd, p + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = ErrnoToWin32(errno);
            break;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
        if (!ov) break;  // like Windows on pipes/devices; regular files return full reads anyway
    }
    if (done != nullptr) *done = total;
    if (ov) {
        if (err == ERROR_SUCCESS && total == 0 && count != 0) err = ERROR_HANDLE_EOF;
        CompleteDeviceRequest(ov, err, total);
    }
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

BOOL FileWrite(Object& o, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
    File& f = static_cast<File&>(o);
    DWORD total = 0;
    DWORD err = ERROR_SUCCESS;
    const char* p = static_cast<const char*>(buffer);
    while (total < count) {
        ssize_t n = ov ? ::pwrite(f.fd, p + total, count - total, OffsetOf(ov) + total)
                       : ::write(f.fd, p + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = ErrnoToWin32(errno);
            break;
        }
        if (n == 0) {
            err = ERROR_DISK_FULL;
            break;
        }
        total += static_cast<DWORD>(n);
    }
    if (done != nullptr) *done = total;
    if (ov) CompleteDeviceRequest(ov, err, total);
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
    if (name == nullptr || *name == '\0') {
        SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = NativePath(name);
    int flags = O_CLOEXEC;
    bool rd = (access & GENERIC_READ) != 0, wr = (access & GENERIC_WRITE) != 0;
    flags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!wr) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    bool existed = false, created = false;
    int fd = OpenPerDisposition(path, flags, mode, &existed, &created);
    if (fd < 0) {
        int e = errno;
        SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : PathError(path, e));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int lockFd = -1;
    DWORD err = ClaimShare(fd, rd || !wr, access, shareMode, &lockFd);
    if (err == ERROR_SUCCESS && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        int e = TruncateOpened(fd, wr);
        if (e != 0) err = ErrnoToWin32(e);
    }
    if (err != ERROR_SUCCESS) {
        struct stat made {};
        if (created && ::fstat(fd, &made) != 0) created = false;
        ::close(fd);
        if (lockFd >= 0) ::close(lockFd);
        if (created) RemoveMade(path, made);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    HANDLE h = Register(std::make_shared<File>(fd, lockFd));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL DeleteFileA(LPCSTR name) {
    if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::string path = NativePath(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    int holder = -1;
    if (S_ISREG(st.st_mode)) {
        DWORD err = ClaimDeletion(path, &holder);
        if (err != ERROR_SUCCESS) return Fail(err);
    }
    int r = ::unlink(path.c_str()), e = errno;
    if (holder >= 0) ::close(holder);
    if (r != 0) return Fail(PathError(path, e));
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR name) {
    struct stat st;
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = NativePath(name);
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(PathError(path, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
}

DWORD GetTickCount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

int _open(const char* name, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd;
    do {
        fd = ::open(name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // The Windows runtime cannot open a directory as a file.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    // Opened without waiting; reads and writes block as asked.
    if (!(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // It shares reading and writing, not deletion; a sharing violation reads as EACCES.
    int lockFd = -1;
    DWORD err = ClaimShare(fd, (flags & O_ACCMODE) != O_WRONLY, CrtAccess(flags), FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &lockFd);
    int e = err == ERROR_SUCCESS ? 0 : err == ERROR_TOO_MANY_OPEN_FILES ? EMFILE : EACCES;
    if (e == 0 && (flags & O_TRUNC)) e = TruncateOpened(fd, (flags & O_ACCMODE) != O_RDONLY);
    if (e != 0) {
        ::close(fd);
        if (lockFd >= 0) ::close(lockFd);
        errno = e;
        return -1;
    }
    if (lockFd >= 0) {
        std::lock_guard<std::mutex> lock(g_crtLocksMutex);
        g_crtLocks[fd] = lockFd;
    }
    return fd;
}

int _fstati64(int fd, struct _stati64* status) {
    struct stat st;
    if (status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (::fstat(fd, &st) != 0) return -1;
    unsigned short kind = S_ISREG(st.st_mode)   ? _S_IFREG
                          : S_ISDIR(st.st_mode) ? _S_IFDIR
                          : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? _S_IFIFO
                                                                         : _S_IFCHR;
    status->st_mode = static_cast<unsigned short>(kind | (st.st_mode & 0777));
    status->st_size = static_cast<long long>(st.st_size);
    return 0;
}

int _read(int fd, void* buffer, unsigned int count) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

long _lseek(int fd, long offset, int origin) { return static_cast<long>(::lseek(fd, offset, origin)); }

long long _lseeki64(int fd, long long offset, int origin) {
    return static_cast<long long>(::lseek(fd, static_cast<off_t>(offset), origin));
}

int _close(int fd) {
    int lockFd = -1;
    {
        std::lock_guard<std::mutex> lock(g_crtLocksMutex);
        auto it = g_crtLocks.find(fd);
        if (it != g_crtLocks.end()) {
            lockFd = it->second;
            g_crtLocks.erase(it);
        }
    }
    if (lockFd >= 0) ::close(lockFd);
    return ::close(fd);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    std::shared_ptr<File> f = LookupAs<File>(file, Kind::File);
    if (!f) return Fail(ERROR_INVALID_HANDLE), INVALID_SET_FILE_POINTER;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) return Fail(ERROR_INVALID_PARAMETER), INVALID_SET_FILE_POINTER;
    int64_t move = distanceHigh != nullptr
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : distance;
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f->fd, 0, whence);
    if (base < 0) return Fail(ErrnoToWin32(errno)), INVALID_SET_FILE_POINTER;
    if (static_cast<int64_t>(base) + move < 0) return Fail(ERROR_NEGATIVE_SEEK), INVALID_SET_FILE_POINTER;
    off_t at = ::lseek(f->fd, static_cast<off_t>(base + move), SEEK_SET);
    if (at < 0) return Fail(ErrnoToWin32(errno)), INVALID_SET_FILE_POINTER;
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE file) {
    std::shared_ptr<File> f = LookupAs<File>(file, Kind::File);
    if (!f) return Fail(ERROR_INVALID_HANDLE);
    off_t at = ::lseek(f->fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(f->fd, at) != 0) return Fail(ErrnoToWin32(errno));
    return TRUE;
}

}  // extern "C"
