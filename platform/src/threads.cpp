// Threads, critical sections, Sleep, process priority.
//
// Win32 semantics: CreateThread runs start(parameter) on a new thread; its handle is
// waitable and becomes (and stays) signalled when the thread ends; GetExitCodeThread gives
// STILL_ACTIVE while it runs, then the start routine's return value. The requested stack
// size is a minimum; here it is raised to what the platform needs (PTHREAD_STACK_MIN,
// 256 KiB, 2 MiB under sanitizers). CREATE_SUSPENDED is not supported.
// Critical sections are recursive locks (a recursive pthread mutex in the opaque storage).
// GetCurrentProcess returns the pseudo handle (HANDLE)-1. SetPriorityClass maps classes
// to nice values relative to the process's nice value at first use (HIGH = -10,
// ABOVE_NORMAL = -5, BELOW_NORMAL = +5, IDLE = +19, REALTIME = -15) applied with
// setpriority to every thread of the process; without the privilege it fails with
// ERROR_PRIVILEGE_NOT_HELD and nothing changes. GetPriorityClass reports the class last
// set successfully (NORMAL at start).
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal.h"

namespace m24win::detail {
namespace {

struct Thread : Waitable {
    Thread() : Waitable(Kind::Thread, false, false) {}
    DWORD exitCode = STILL_ACTIVE;  // guarded by WaitMutex()
};

struct StartInfo {
    std::shared_ptr<Thread> thread;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    DWORD id;
};

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

void* ThreadMain(void* arg) {
    StartInfo* info = static_cast<StartInfo*>(arg);
    t_threadId = info->id;
    DWORD code = info->start(info->parameter);
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        info->thread->exitCode = code;
        info->thread->signalled = true;
    }
    WaitCv().notify_all();
    delete info;
    return nullptr;
}

size_t StackSizeFor(SIZE_T requested) {
    size_t size = requested;
    size_t floor = 256 * 1024;
#ifdef PTHREAD_STACK_MIN
    if (floor < static_cast<size_t>(PTHREAD_STACK_MIN)) floor = PTHREAD_STACK_MIN;
#endif
#ifdef M24WIN_SANITIZED
    floor = 2 * 1024 * 1024;
#endif
    if (size < floor) size = floor;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    return size;
}

pthread_mutex_t* AsMutex(LPCRITICAL_SECTION section) {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(section->opaque.storage),
                  "pthread_mutex_t must fit CRITICAL_SECTION's storage");
    static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
                  "CRITICAL_SECTION must be aligned for pthread_mutex_t");
    return reinterpret_cast<pthread_mutex_t*>(section->opaque.storage);
}

// ---- priority ----
std::mutex g_priorityMutex;
DWORD g_priorityClass = NORMAL_PRIORITY_CLASS;
bool g_baseKnown = false;
int g_baseNice = 0;

bool NiceOffset(DWORD cls, int* offset) {
    switch (cls) {
        case IDLE_PRIORITY_CLASS: *offset = 19; return true;
        case BELOW_NORMAL_PRIORITY_CLASS: *offset = 5; return true;
        case NORMAL_PRIORITY_CLASS: *offset = 0; return true;
        case ABOVE_NORMAL_PRIORITY_CLASS: *offset = -5; return true;
        case HIGH_PRIORITY_CLASS: *offset = -10; return true;
        case REALTIME_PRIORITY_CLASS: *offset = -15; return true;
        default: return false;
    }
}

// Applies nice to every thread of the process (Linux's setpriority(PRIO_PROCESS, 0) acts on
// the calling thread only). Returns 0 or the errno of the first failure on the caller.
int ApplyNice(int nice) {
    if (setpriority(PRIO_PROCESS, 0, nice) != 0) return errno;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    }
    closedir(dir);
    return 0;
}

bool IsCurrentProcess(HANDLE h) { return h == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

}  // namespace
}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    if (start == nullptr || (creationFlags & CREATE_SUSPENDED) != 0) {
        SetLastError(start == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    DWORD id = g_nextThreadId.fetch_add(1);
    auto* info = new StartInfo{thread, start, parameter, id};
    HANDLE h = Register(thread);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, StackSizeFor(stackSize));
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadMain, info);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete info;
        Unregister(h);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32(rc));
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    return h;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = LookupAs<Thread>(thread, Kind::Thread);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(WaitMutex());
    *exitCode = t->exitCode;
    return TRUE;
}

DWORD GetCurrentThreadId(void) {
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

void Sleep(DWORD milliseconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(AsMutex(section), &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(AsMutex(section)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(AsMutex(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(AsMutex(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(AsMutex(section)); }

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

DWORD GetPriorityClass(HANDLE process) {
    if (!IsCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_priorityMutex);
    return g_priorityClass;
}

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
    if (!IsCurrentProcess(process)) return Fail(ERROR_INVALID_HANDLE);
    int offset = 0;
    if (!NiceOffset(priorityClass, &offset)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_priorityMutex);
    if (!g_baseKnown) {
        errno = 0;
        int n = getpriority(PRIO_PROCESS, 0);
        g_baseNice = (n == -1 && errno != 0) ? 0 : n;
        g_baseKnown = true;
    }
    int nice = g_baseNice + offset;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    int err = ApplyNice(nice);
    if (err != 0) {
        return Fail(err == EPERM || err == EACCES ? ERROR_PRIVILEGE_NOT_HELD : ErrnoToWin32(err));
    }
    g_priorityClass = priorityClass;
    return TRUE;
}

}  // extern "C"
