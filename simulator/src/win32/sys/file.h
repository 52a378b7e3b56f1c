// Windows build of the simulated device library: flock() on a C runtime descriptor, as an
// exclusive lock of the file's first byte. Only what the library uses: LOCK_EX with or
// without LOCK_NB, and LOCK_UN. The lock ends when the descriptor is closed.
#pragma once

#include <windows.h>

#include <errno.h>
#include <io.h>

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

static inline int flock(int fd, int operation) {
    HANDLE file = (HANDLE)_get_osfhandle(fd);
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at;
    ZeroMemory(&at, sizeof at);
    if (operation & LOCK_UN) return UnlockFileEx(file, 0, 1, 0, &at) ? 0 : (errno = EINVAL, -1);
    DWORD flags = (operation & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (operation & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    if (LockFileEx(file, flags, 0, 1, 0, &at)) return 0;
    errno = EWOULDBLOCK;
    return -1;
}
