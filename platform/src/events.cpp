// Events and waits.
//
// Win32 semantics: an event is manual-reset (stays signalled until ResetEvent) or
// auto-reset (one successful wait consumes it). WaitForSingleObject/WaitForMultipleObjects
// wait up to a time-out in ms (INFINITE = forever, 0 = poll). Wait-any returns
// WAIT_OBJECT_0 + the lowest signalled index and consumes only that object; wait-all
// returns when every object is signalled at once and consumes all auto-reset ones together.
// 1..MAXIMUM_WAIT_OBJECTS handles, else WAIT_FAILED + ERROR_INVALID_PARAMETER (also for a
// handle repeated in a wait-all); a bad or non-waitable handle gives WAIT_FAILED +
// ERROR_INVALID_HANDLE. Thread handles are signalled when the thread ends and stay so.
// Named events are not supported (ERROR_NOT_SUPPORTED).
//
// Design: all waitable state lives under the one wait mutex; every state change
// notify_all()s the one condition variable and waiters re-check. Time-outs use the
// monotonic clock (std::chrono::steady_clock, which condition_variable waits on with
// pthread_cond_clockwait).
#include <array>
#include <chrono>

#include "internal.h"

namespace m24win::detail {
namespace {

bool IsWaitable(const Object& o) { return o.kind == Kind::Event || o.kind == Kind::Thread; }

DWORD WaitImpl(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<std::shared_ptr<Object>, MAXIMUM_WAIT_OBJECTS> held;
    std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> objs{};
    LookupMany(handles, count, held.data());
    for (DWORD i = 0; i < count; ++i) {
        if (!held[i] || !IsWaitable(*held[i])) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs[i] = static_cast<Waitable*>(held[i].get());
        if (waitAll) {
            for (DWORD j = 0; j < i; ++j) {
                if (objs[j] == objs[i]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(WaitMutex());
    for (;;) {
        if (waitAll) {
            bool all = true;
            for (DWORD i = 0; i < count && all; ++i) all = objs[i]->signalled;
            if (all) {
                for (DWORD i = 0; i < count; ++i)
                    if (objs[i]->autoReset) objs[i]->signalled = false;
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (objs[i]->signalled) {
                    if (objs[i]->autoReset) objs[i]->signalled = false;
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;
        if (milliseconds == INFINITE) {
            WaitCv().wait(lock);
        } else if (WaitCv().wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last check happens at the top of the loop with milliseconds treated as 0.
            milliseconds = 0;
        }
    }
}

std::shared_ptr<Waitable> LookupEvent(HANDLE h) { return LookupAs<Waitable>(h, Kind::Event); }

}  // namespace
}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto ev = std::make_shared<Waitable>(Kind::Event, !manualReset, initialState != FALSE);
    HANDLE h = Register(std::move(ev));
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE event) {
    std::shared_ptr<Waitable> ev = LookupEvent(event);
    if (!ev) return Fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        ev->signalled = true;
    }
    WaitCv().notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    std::shared_ptr<Waitable> ev = LookupEvent(event);
    if (!ev) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(WaitMutex());
    ev->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitImpl(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitImpl(count, handles, waitAll != FALSE, milliseconds);
}

}  // extern "C"
