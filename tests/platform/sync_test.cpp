// Handles, errors, events, waits, threads, critical sections and priority. Built for
// Windows too (see platform_test.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform_test.h"
#include "winapi.h"

namespace {

// Waits given this limit are expected to be satisfied by another thread, so its size never decides
// a passing result. Raising it only makes a hang take longer to show up as WAIT_TIMEOUT.
constexpr DWORD kLong = 20000;  // upper bound against hangs only

struct EventCase {
    BOOL manual;
    BOOL initial;
    // The first wait shows the initial state, the second whether the first consumed it. An
    // auto-reset event created set gives WAIT_OBJECT_0 and then WAIT_TIMEOUT; a manual-reset one
    // gives WAIT_OBJECT_0 twice.
    DWORD first, second;  // results of two WaitForSingleObject(0) in a row
};

// GoogleTest finds this overload through the argument's type and uses it to describe the parameter
// in its messages, in place of a raw byte dump.
void PrintTo(const EventCase& c, std::ostream* os) { *os << (c.manual ? "manual" : "auto") << (c.initial ? ", set" : ", clear"); }

class EventKinds : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventKinds, ResetKindAndInitialState) {
    const EventCase& c = GetParam();
    HANDLE e = CreateEventA(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
    // From here the initial state no longer matters: SetEvent brings all four kinds to the set
    // state, including the manual-reset event that is already set, so only the reset kind decides
    // the second wait below.
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // The event is set again first so that the timeout below can only come from ResetEvent. For
    // the auto-reset kind the waits above have already cleared it.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

INSTANTIATE_TEST_SUITE_P(Table, EventKinds,
                         ::testing::Values(EventCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                           EventCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0}),
                         [](const ::testing::TestParamInfo<EventCase>& i) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ within the suite, so the text PrintTo writes, with its comma
                             // and space, cannot serve here.
                             return std::string(i.param.manual ? "manual" : "auto") + (i.param.initial ? "Set" : "Clear");
                         });

struct WaitAnyCase {
    const char* name;
    std::vector<bool> manual;     // per index
    std::vector<bool> signalled;  // per index, before the wait
    DWORD expected;
    // Example "autoLowWins": auto-reset events 1 and 2 are set, the wait returns WAIT_OBJECT_0 + 1
    // and consumes only event 1, which leaves {false, false, true}. In "manualLowStays" the winner
    // is manual-reset, so it stays set and both entries are true.
    std::vector<bool> after;  // signalled state of each after the wait
};

void PrintTo(const WaitAnyCase& c, std::ostream* os) { *os << c.name; }

class WaitAny : public ::testing::TestWithParam<WaitAnyCase> {};

TEST_P(WaitAny, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    const WaitAnyCase& c = GetParam();
    std::vector<HANDLE> h;
    for (size_t i = 0; i < c.manual.size(); ++i) {
        h.push_back(CreateEventA(nullptr, c.manual[i], c.signalled[i], nullptr));
        ASSERT_NE(h.back(), nullptr);
    }
    // With a zero timeout the call only polls, so the result depends on nothing but the states set
    // up above.
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), FALSE, 0), c.expected);
    for (size_t i = 0; i < h.size(); ++i) {
        // This probe consumes an auto-reset event itself, which does no harm because each handle
        // is probed once and then closed.
        EXPECT_EQ(WaitForSingleObject(h[i], 0), c.after[i] ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << "index " << i;
        CloseHandle(h[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitAny,
    ::testing::Values(
        WaitAnyCase{"none", {false, false}, {false, false}, WAIT_TIMEOUT, {false, false}},
        WaitAnyCase{"autoLowWins", {false, false, false}, {false, true, true}, WAIT_OBJECT_0 + 1, {false, false, true}},
        WaitAnyCase{"manualLowStays", {true, false}, {true, true}, WAIT_OBJECT_0, {true, true}},
        WaitAnyCase{"onlyLast", {false, false, false, false}, {false, false, false, true}, WAIT_OBJECT_0 + 3,
                    {false, false, false, false}},
        WaitAnyCase{"allSignalled", {false, false, false}, {true, true, true}, WAIT_OBJECT_0, {false, true, true}}),
    [](const ::testing::TestParamInfo<WaitAnyCase>& i) { return std::string(i.param.name); });

// A timed wait on an event nobody sets times out, and not before its time has passed
// (only the lower bound is checked: a loaded machine may wake it late). Windows itself may
// end a wait shorter than the system clock's resolution early, so there the bound is
// checked under Wine only, which never does.
TEST(Wait, TimeoutsZeroAndShort) {
#ifdef _WIN32
    const bool neverEarly = m24test::UnderWine();
#else
    const bool neverEarly = true;
#endif
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    using Ms = std::chrono::duration<double, std::milli>;
    for (DWORD ms : {0u, 1u, 15u, 120u}) {
        const std::function<DWORD()> waits[] = {
            [&] { return WaitForSingleObject(e, ms); },
            [&] { return WaitForMultipleObjects(1, &e, FALSE, ms); },
            [&] { return WaitForMultipleObjects(1, &e, TRUE, ms); },
        };
        for (size_t i = 0; i < std::size(waits); ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(waits[i](), WAIT_TIMEOUT) << ms << " ms, wait " << i;
            const double took = Ms(std::chrono::steady_clock::now() - start).count();
            if (neverEarly) {
                EXPECT_GE(took, double(ms)) << ms << " ms, wait " << i;
            }
        }
    }
    CloseHandle(e);
}

TEST(Wait, InfiniteReleasedByAnotherThread) {
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
        // The thread may set the event before or after the main thread starts to wait. Both orders
        // must work, since an event stays set until a wait consumes it or it is reset.
        std::thread t([e] { EXPECT_TRUE(SetEvent(e)); });
        EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
        t.join();
        CloseHandle(e);
    }
}

TEST(Wait, AnyReleasedByAnotherThreadReportsTheSignalledIndex) {
    HANDLE h[3];
    for (auto& x : h) x = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread t([&] { SetEvent(h[2]); });
    // The events start clear and only index 2 is ever set, so the infinite wait can end
    // successfully only with that index.
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
    t.join();
    for (auto x : h) CloseHandle(x);
}

TEST(Wait, SixtyFourHandlesAcceptedSixtyFiveRefused) {
    std::vector<HANDLE> h;
    // Manual-reset events keep their state through the successful waits below, so the same handles
    // serve each check. The 65th exists only to make a count of 65 with valid handles.
    for (int i = 0; i < 65; ++i) h.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    SetEvent(h[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, h.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    EXPECT_EQ(WaitForMultipleObjects(64, h.data(), TRUE, 0), WAIT_TIMEOUT);
    SetLastError(0);
    // Event 63 is still set, so a wait that merely looked at the first 64 handles would succeed.
    // WAIT_FAILED shows that the count is checked before the states.
    EXPECT_EQ(WaitForMultipleObjects(65, h.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(0, h.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (auto x : h) SetEvent(x);
    EXPECT_EQ(WaitForMultipleObjects(64, h.data(), TRUE, 0), WAIT_OBJECT_0);
    for (auto x : h) CloseHandle(x);
}

TEST(Wait, WaitAllIsAtomicAndConsumesAutoResetTogether) {
    HANDLE h[2] = {CreateEventA(nullptr, FALSE, TRUE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    // Only one signalled: a wait-all times out and consumes nothing.
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 10), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_OBJECT_0);
    // Both signalled (the second by another thread): both consumed by one wait-all.
    SetEvent(h[0]);
    std::thread t([&] { SetEvent(h[1]); });
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, kLong), WAIT_OBJECT_0);
    t.join();
    EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_TIMEOUT);
    // The same handle twice in a wait-all is refused: the array "may not contain multiple
    // copies of the same handle", and Windows fails such a wait-all with
    // ERROR_INVALID_PARAMETER. Wine does not check, and waits on it.
    if (!m24test::UnderWine()) {
        HANDLE twice[2] = {h[0], h[0]};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    CloseHandle(h[0]);
    CloseHandle(h[1]);
}

TEST(Handles, InvalidAndClosedHandlesAreDetected) {
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(e));
    struct Bad {
        const char* what;
        HANDLE h;
    };
    const Bad bad[] = {{"closed", e}, {"null", nullptr}, {"garbage", reinterpret_cast<HANDLE>(0x12345)}};
    for (const Bad& b : bad) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(b.h)) << b.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << b.what;
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(b.h, 0), WAIT_FAILED) << b.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << b.what;
        SetLastError(0);
        EXPECT_FALSE(SetEvent(b.h)) << b.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << b.what;
        EXPECT_FALSE(ResetEvent(b.h)) << b.what;
    }
    // One bad handle among good ones fails the whole wait. (Windows gives a closed handle's
    // value to the next object it makes, so there the bad one is the made-up value.)
    HANDLE good = CreateEventA(nullptr, TRUE, TRUE, nullptr);
#ifdef _WIN32
    HANDLE mixed[2] = {good, bad[2].h};
#else
    HANDLE mixed[2] = {good, e};
#endif
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(good);
}

#ifndef _WIN32
// Windows has named events; the layer has none, and says so rather than making an
// unnamed one.
TEST(Handles, NamedEventsAreNotSupported) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}
#endif

// A new thread starts with no error and reports the one it sets. (Through Win32 calls
// only: on Windows the C++ runtime's thread calls clear the caller's last error.)
DWORD WINAPI SetAccessDenied(LPVOID p) {
    *static_cast<DWORD*>(p) = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    return GetLastError();
}

TEST(Errors, LastErrorIsPerThread) {
    DWORD atStart = 12345;
    SetLastError(ERROR_FILE_NOT_FOUND);
    HANDLE t = CreateThread(nullptr, 0, SetAccessDenied, &atStart, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(atStart, 0u);
    CloseHandle(t);
}

TEST(Events, AutoResetSetIsConsumedByExactlyOneOfManyWaiters) {
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE ack = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset, so that a single SetEvent ends all the waiters; an auto-reset event would
    // release one and leave the others blocked in their infinite waits.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // The stop event has the lower index, so it wins when both are set. Any result other
            // than WAIT_OBJECT_0 + 1, a failure included, ends the loop.
            HANDLE h[2] = {stop, ev};
            while (WaitForMultipleObjects(2, h, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                woken.fetch_add(1);
                SetEvent(ack);
            }
        });
    }
    const int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        SetEvent(ev);
        // Waiting for the acknowledgement keeps two sets of ev from merging into one, since
        // setting an event that is already set adds nothing. This is what makes the count exact:
        // 300 rounds, 300 wakeups.
        ASSERT_EQ(WaitForSingleObject(ack, kLong), WAIT_OBJECT_0);
    }
    SetEvent(stop);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), rounds);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    for (HANDLE h : {ev, ack, stop}) CloseHandle(h);
}

// ---- threads ----

DWORD WINAPI WaitThenReturn(LPVOID p) {
    HANDLE go = static_cast<HANDLE>(p);
    WaitForSingleObject(go, INFINITE);
    return 42;
}

TEST(Threads, HandleSignalledAtEndWithExitCode) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    // The thread blocks on go until the test sets it, so the STILL_ACTIVE and WAIT_TIMEOUT checks
    // below cannot race with its end.
    HANDLE t = CreateThread(nullptr, 0, WaitThenReturn, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    HANDLE both[2] = {t, t};
    // Both entries are signalled and the lowest index is reported. Repeating a handle is refused
    // only for wait-all.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_FALSE(GetExitCodeThread(t, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(go);
}

DWORD WINAPI ReportId(LPVOID p) {
    *static_cast<DWORD*>(p) = GetCurrentThreadId();
    return 0;
}

TEST(Threads, IdReportedMatchesTheThreadsOwn) {
    DWORD seen = 0, id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReportId, &seen, 0, &id);
    // The thread writes seen before it ends, so waiting for its handle both makes the read below
    // well ordered and keeps the local variable alive long enough.
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(seen, id);
    CloseHandle(t);
}

DWORD WINAPI UseStack(LPVOID) {
    volatile char block[96 * 1024];
    for (size_t i = 0; i < sizeof block; i += 512) block[i] = static_cast<char>(i);
    return static_cast<DWORD>(block[512]) + 7;
}

class StackSizes : public ::testing::TestWithParam<SIZE_T> {};

TEST_P(StackSizes, SmallRequestsAreRaisedToAWorkingSize) {
    // Requests of 1, 8192 and 65536 bytes are all smaller than the block UseStack fills, so they
    // pass only if the thread gets more stack than was asked for.
    HANDLE t = CreateThread(nullptr, GetParam(), UseStack, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
}

INSTANTIATE_TEST_SUITE_P(Table, StackSizes, ::testing::Values(0, 1, 8192, 65536, 1 << 20),
                         [](const ::testing::TestParamInfo<SIZE_T>& i) { return "bytes" + std::to_string(i.param); });

// Lives on the test's stack and is used by a thread whose handle is already closed, so the
// finished event is the only way to know when the thread is through with the counter.
struct GoThenFinish {
    HANDLE go, finished;
    std::atomic<int> steps{0};
};

DWORD WINAPI WaitThenFinish(LPVOID p) {
    auto* s = static_cast<GoThenFinish*>(p);
    if (WaitForSingleObject(s->go, INFINITE) == WAIT_OBJECT_0) s->steps++;
    s->steps++;
    SetEvent(s->finished);
    return 0;
}

// Closing the handle of a running thread neither stops it nor disturbs it: the thread goes
// on waiting, is released, and runs to its end.
TEST(Threads, ClosingTheHandleOfARunningThreadIsHarmless) {
    GoThenFinish s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s.finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 8192, WaitThenFinish, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(CloseHandle(t));
    EXPECT_EQ(WaitForSingleObject(s.finished, 0), WAIT_TIMEOUT);  // still waiting for go
    ASSERT_TRUE(SetEvent(s.go));
    ASSERT_EQ(WaitForSingleObject(s.finished, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(s.steps, 2);
    CloseHandle(s.go);
    CloseHandle(s.finished);
}

TEST(CriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // A try by the owner succeeds and raises the depth to 3. The Leave after it brings it back to
    // 2, and the section becomes free only at the third Leave.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    // The probe has to run in another thread, because the owner's own try would succeed by
    // recursion. Joining at once fixes the depth it sees: 2 here, 1 at the next probe, 0 at the
    // last.
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    std::thread([&] {
        ASSERT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();
    DeleteCriticalSection(&cs);
}

// The fields are deliberately plain, not atomic: only the critical section protects them, so a
// failure of exclusion can show up as a lost increment or as an overlap.
struct Shared {
    CRITICAL_SECTION cs;
    long counter = 0;
    int inside = 0;
    bool overlap = false;
};

DWORD WINAPI Hammer(LPVOID p) {
    Shared* s = static_cast<Shared*>(p);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&s->cs);
        EnterCriticalSection(&s->cs);  // recursion under contention
        if (++s->inside != 1) s->overlap = true;
        ++s->counter;
        --s->inside;
        LeaveCriticalSection(&s->cs);
        LeaveCriticalSection(&s->cs);
    }
    return 0;
}

TEST(CriticalSection, MutualExclusionUnderContention) {
    Shared s;
    InitializeCriticalSection(&s.cs);
    HANDLE t[4];
    for (auto& h : t) h = CreateThread(nullptr, 0, Hammer, &s, 0, nullptr);
    // Wait-all returns only when all four threads have ended, so the fields can then be read
    // without the lock. The counter must be 4 * 20000 = 80000.
    ASSERT_EQ(WaitForMultipleObjects(4, t, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(s.counter, 4 * 20000);
    EXPECT_FALSE(s.overlap);
    for (auto h : t) CloseHandle(h);
    DeleteCriticalSection(&s.cs);
}

TEST(Priority, HighSucceedsOrFailsWithACodeAndNormalRestores) {
    HANDLE self = GetCurrentProcess();
    // The current process is named by the fixed pseudo-handle -1, not by a handle that was opened,
    // which is why it need not be closed.
    EXPECT_EQ(self, reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)));
    EXPECT_EQ(GetPriorityClass(self), NORMAL_PRIORITY_CLASS);
    SetLastError(0);
    // Raising the priority may need a privilege, so both outcomes pass. What is checked is
    // consistency: success changes the reported class, failure gives one of two codes and leaves
    // the class as it was.
    if (SetPriorityClass(self, HIGH_PRIORITY_CLASS)) {
        EXPECT_EQ(GetPriorityClass(self), HIGH_PRIORITY_CLASS);
    } else {
        DWORD e = GetLastError();
        EXPECT_TRUE(e == ERROR_PRIVILEGE_NOT_HELD || e == ERROR_ACCESS_DENIED) << e;
        EXPECT_EQ(GetPriorityClass(self), NORMAL_PRIORITY_CLASS);
    }
    // The priority class belongs to the whole process, so it is put back for the tests that run
    // after this one and expect the normal class.
    EXPECT_TRUE(SetPriorityClass(self, NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(GetPriorityClass(self), NORMAL_PRIORITY_CLASS);
}

// Closing the pseudo handle "has no effect": it succeeds (on Windows and Wine) and the
// handle goes on working.
TEST(Priority, PseudoHandleOutlivesCloseAndOtherHandlesAreRefused) {
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetPriorityClass(e), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetPriorityClass(e, NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(e);
}

// Sleep never returns early; the tick count advances by the time slept, less its own
// resolution: the system timer's on Windows ("typically in the range of 10 milliseconds to
// 16 milliseconds"), a millisecond in the layer. Under Wine the count is one the Wine
// server refreshes about every 16 ms when it gets to run, which a loaded machine delays
// further: there it is only seen to advance.
#ifdef _WIN32
constexpr DWORD kTickResolution = 16;
#else
constexpr DWORD kTickResolution = 1;
#endif

TEST(Time, TickCountIsMonotonicAndAdvances) {
    DWORD a = GetTickCount();
    Sleep(30);
    DWORD b = GetTickCount();
    if (m24test::UnderWine()) {
        for (int i = 0; i < 2000 && b == a; ++i) {
            Sleep(10);
            b = GetTickCount();
        }
        EXPECT_NE(b, a);
    } else {
        EXPECT_GE(static_cast<DWORD>(b - a), 30u - kTickResolution);
    }
    EXPECT_LT(static_cast<DWORD>(b - a), 0x80000000u);
}

}  // namespace
