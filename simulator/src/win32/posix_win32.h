// Windows build of the simulated device library: the few POSIX calls the library makes,
// given their POSIX meaning on top of the C runtime and the Win32 API. Included ahead of
// every source of the DLL (compiler option -include), so the sources stay as they are.
#pragma once

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <unistd.h>

// The library opens every file with O_CLOEXEC. The C runtime has no such flag; its
// counterpart is _O_NOINHERIT, and the library's files are byte streams (no "\r\n"
// translation), hence also _O_BINARY.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

// Windows has no symbolic links that an ordinary user can plant, and no FIFOs in the file
// system: opening never follows a link and never blocks.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

namespace m24sim {

// fsync: the C runtime's _commit writes the file's buffers through to the disk.
inline int fsync(int fd) { return ::_commit(fd); }

// kill(pid, 0): whether the process exists. ESRCH when it is gone.
inline int kill(int pid, int /*signal*/) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
        return -1;
    }
    DWORD code = 0;
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    if (running) return 0;
    errno = ESRCH;
    return -1;
}

// mkdir with a mode: Windows directories have no mode bits.
inline int mkdir(const char* path, int /*mode*/) { return ::_mkdir(path); }

// rename that replaces an existing target, as POSIX rename does (the C runtime's fails).
inline int rename(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = EACCES;
    return -1;
}

// The state folder's last fallback (no M24SIM_STATE_DIR, no HOME) is named after the
// user id; Windows has none, so every user shares that one folder.
inline int getuid() { return 0; }

}  // namespace m24sim
