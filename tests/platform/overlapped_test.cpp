// Overlapped and synchronous I/O on device handles, through the test driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform_test.h"
#include "test_driver.h"
#include "winapi.h"

namespace {

using m24test::TestDriver;
// Upper limit in milliseconds for waits that should end much sooner. A lost completion then fails
// the test after 20 seconds instead of hanging it.
constexpr DWORD kLong = 20000;

// Keeps together what one request needs until it completes: the record, its manual-reset event and
// the buffer. A pending request refers to them by address, so the object must stay in place and
// outlive it. Copying is disabled for that reason and because two copies would close the same
// event.
struct Request {
    OVERLAPPED ov{};
    uint32_t buffer[4]{};
    Request() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Request() { CloseHandle(ov.hEvent); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

TEST(Overlapped, RequestsCompleteInTheOrderIssued) {
    TestDriver driver(TestDriver::Mode::Auto);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    // Created at its final size, because the elements can be neither copied nor moved and their
    // addresses are handed to the driver.
    std::vector<Request> reqs(16);
    std::vector<HANDLE> events;
    for (auto& r : reqs) {
        SetLastError(0);
        // The byte count pointer is null since the count is fetched later through the record. Even
        // in Auto mode the call has to report a pending request, not an immediate result.
        BOOL ok = ReadFile(dev, r.buffer, sizeof r.buffer, nullptr, &r.ov);
        ASSERT_FALSE(ok);
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        events.push_back(r.ov.hEvent);
    }
    // Waits until all 16 events are signalled; they are manual-reset, so this does not consume
    // them.
    ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE, kLong), WAIT_OBJECT_0);
    for (size_t i = 0; i < reqs.size(); ++i) {
        DWORD n = 0;
        ASSERT_TRUE(GetOverlappedResult(dev, &reqs[i].ov, &n, FALSE));
        EXPECT_EQ(n, sizeof reqs[i].buffer);
        // After success Internal holds status 0 and InternalHigh the number of bytes, here 16 for
        // four 32-bit words. GetOverlappedResult must agree with both.
        EXPECT_EQ(reqs[i].ov.Internal, 0u);
        EXPECT_EQ(reqs[i].ov.InternalHigh, sizeof reqs[i].buffer);
        EXPECT_EQ(reqs[i].buffer[0], static_cast<uint32_t>(i));  // completion order == issue order
    }
    EXPECT_TRUE(CloseHandle(dev));
    EXPECT_TRUE(driver.IsClosed());
}

TEST(Overlapped, PendingThenCompletedFromAnotherThread) {
    TestDriver driver(TestDriver::Mode::Hold);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    Request r;
    SetEvent(r.ov.hEvent);  // a queued request resets its event
    EXPECT_FALSE(WriteFile(dev, r.buffer, 12, nullptr, &r.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(r.ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&r.ov));
    // The event was set before the call, so a timeout here proves that queuing the request reset
    // it.
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_TIMEOUT);
    // Starts at 99 to show that an incomplete request stores 0 in the count.
    DWORD n = 99;
    EXPECT_FALSE(GetOverlappedResult(dev, &r.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(n, 0u);
    // The request completes only once this thread is seen asleep in the wait; a wait that
    // did not block would return before that, with the request still incomplete.
    std::atomic<bool> returned{false};
    std::atomic<bool> sawAsleep{false};
    // Taken here because this is the thread that will block; inside the lambda the call would give
    // the id of the completer.
    const pid_t waiter = m24test::ThreadId();
    // The lambda uses locals of this test by reference, so the thread is joined before they go out
    // of scope.
    std::thread completer([&] {
        sawAsleep = m24test::WaitUntilAsleep(waiter, returned);
        EXPECT_TRUE(driver.CompleteOldest(true, ERROR_SUCCESS, 12));
    });
    EXPECT_TRUE(GetOverlappedResult(dev, &r.ov, &n, TRUE));  // blocks until completion
    returned = true;
    completer.join();
    EXPECT_TRUE(sawAsleep) << "the wait returned without blocking";
    EXPECT_EQ(n, 12u);
    EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(dev);
}

TEST(Overlapped, WaitingResultDoesNotNeedTheAlreadyConsumedAutoResetEvent) {
    TestDriver driver(TestDriver::Mode::Auto);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    OVERLAPPED ov{};
    // An auto-reset event loses its signal to the first wait that succeeds. GetOverlappedResult
    // with waiting enabled must therefore notice from the record that the request is done; waiting
    // for the event again would never end.
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    uint32_t buf[2];
    EXPECT_FALSE(ReadFile(dev, buf, sizeof buf, nullptr, &ov));
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);  // consumes the event
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(dev, &ov, &n, TRUE));
    EXPECT_EQ(n, sizeof buf);
    CloseHandle(ov.hEvent);
    CloseHandle(dev);
}

TEST(Overlapped, CancelAbortsEveryPendingRequestKeepingBytes) {
    TestDriver driver(TestDriver::Mode::Hold);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    std::vector<Request> reqs(3);
    for (auto& r : reqs) EXPECT_FALSE(ReadFile(dev, r.buffer, sizeof r.buffer, nullptr, &r.ov));
    Request w;
    EXPECT_FALSE(WriteFile(dev, w.buffer, 4, nullptr, &w.ov));
    // Sets the count that cancelled requests report, as if 5 bytes had moved before the abort.
    driver.SetPartialBytes(5);
    ASSERT_EQ(driver.Held(), 4u);
    // Cancelling covers the three reads and the write alike. All four must be finished when the
    // call returns, because the events are then polled with a timeout of 0.
    EXPECT_TRUE(CancelIo(dev));
    EXPECT_EQ(driver.Held(), 0u);
    Request idle;  // an idle record is untouched
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(WaitForSingleObject(reqs[i].ov.hEvent, 0), WAIT_OBJECT_0);
        DWORD n = 0;
        SetLastError(0);
        EXPECT_FALSE(GetOverlappedResult(dev, &reqs[i].ov, &n, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(n, 5u);
    }
    DWORD n = 0;
    // Waiting is enabled here, yet the call must return at once since the aborted write is already
    // complete.
    EXPECT_FALSE(GetOverlappedResult(dev, &w.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(WaitForSingleObject(idle.ov.hEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CancelIo(dev));  // nothing pending: still fine
    // A driver that could not cancel makes CancelIo fail with its error.
    driver.CancelResult(ERROR_DEVICE_NOT_CONNECTED);
    SetLastError(0);
    EXPECT_FALSE(CancelIo(dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(dev);
}

// The error a transfer ends with and the bytes it had moved by then; both must reach the caller.
struct FailCase {
    DWORD error;
    DWORD bytes;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << "error " << c.error << ", " << c.bytes << " bytes"; }

class FailedCompletion : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailedCompletion, ReportsItsOwnErrorAndBytes) {
    const FailCase& c = GetParam();
    TestDriver driver(TestDriver::Mode::Auto);
    // The failure is tied to a length of 13, so both reads below ask for exactly 13 bytes.
    driver.FailLength(13, c.error, c.bytes);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    Request r;
    char buf[13];
    EXPECT_FALSE(ReadFile(dev, buf, 13, nullptr, &r.ov));
    DWORD n = 0;
    // The queued read set an error of its own, so it is cleared before the result's error is
    // checked.
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(dev, &r.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(n, c.bytes);
    EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));  // even for error 259 == STATUS_PENDING
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_OBJECT_0);
    // The synchronous form fails the same way.
    n = 77;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(dev, buf, 13, &n, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(n, c.bytes);
    CloseHandle(dev);
}

// ERROR_NO_MORE_ITEMS is the special row: its value, 259, equals STATUS_PENDING. Stored unchanged
// in Internal, it would make a finished request look pending for ever.
INSTANTIATE_TEST_SUITE_P(Table, FailedCompletion,
                         ::testing::Values(FailCase{ERROR_CRC, 5}, FailCase{ERROR_SEM_TIMEOUT, 0},
                                           FailCase{ERROR_NO_MORE_ITEMS, 3},
                                           FailCase{ERROR_DEVICE_NOT_CONNECTED, 0}),
                         [](const ::testing::TestParamInfo<FailCase>& i) {
                             // Builds names of letters and digits only, for example
                             // "error23bytes5" for ERROR_CRC with 5 bytes.
                             return "error" + std::to_string(i.param.error) + "bytes" + std::to_string(i.param.bytes);
                         });

// A driver may turn a request down before queuing it. The caller then gets the driver's error
// directly, not ERROR_IO_PENDING, and the record must not look pending, or code polling it would
// never stop.
TEST(Overlapped, RefusedRequestFailsAtOnceWithTheDriversError) {
    TestDriver driver(TestDriver::Mode::Hold);
    driver.Refuse(ERROR_NOT_READY);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    Request r;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(dev, r.buffer, 4, nullptr, &r.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(dev, r.buffer, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    CloseHandle(dev);
}

TEST(Overlapped, SynchronousCallsSubmitAndWait) {
    TestDriver driver(TestDriver::Mode::Auto);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    uint32_t buf[8];
    for (uint32_t i = 0; i < 5; ++i) {
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(dev, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(n, sizeof buf);
        // The read and the write of each round both take a sequence number from the driver, so
        // reads see the even ones: in round i = 2 the read gets 4 and the write uses 5.
        EXPECT_EQ(buf[0], 2 * i);
        ASSERT_TRUE(WriteFile(dev, buf, 6, &n, nullptr));
        EXPECT_EQ(n, 6u);
    }
    CloseHandle(dev);
}

// Closing must finish the pending request before it returns, because the caller may free the
// record and buffer afterwards. From then on the handle is invalid for reading, cancelling and
// closing again.
TEST(Overlapped, CloseCancelsPendingAndTellsTheDriver) {
    TestDriver driver(TestDriver::Mode::Hold);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    Request r;
    EXPECT_FALSE(ReadFile(dev, r.buffer, 4, nullptr, &r.ov));
    EXPECT_TRUE(CloseHandle(dev));
    EXPECT_TRUE(driver.IsClosed());
    EXPECT_GE(driver.Cancels(), 1);
    // Only the low 16 bits of Internal are compared, as they carry the Win32 error code; the
    // status as a whole may have higher bits set.
    EXPECT_EQ(DWORD(r.ov.Internal & 0xFFFF), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(dev, r.buffer, 4, nullptr, &r.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CancelIo(dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(dev));
}

// Two threads read and one writes through the same handle, each with a record and event of its
// own, so completions must reach the right record.
TEST(Overlapped, ManyThreadsRoundTripsOnOneHandle) {
    TestDriver driver(TestDriver::Mode::Auto);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([dev, t] {
            OVERLAPPED ov{};
            // Thread 0 uses a manual-reset event and the others auto-reset ones, which covers both
            // kinds under load.
            ov.hEvent = CreateEventA(nullptr, t == 0, FALSE, nullptr);
            uint32_t prev = 0;
            for (int i = 0; i < 300; ++i) {
                uint32_t buf[2];
                BOOL ok = (t == 2) ? WriteFile(dev, buf, sizeof buf, nullptr, &ov)
                                   : ReadFile(dev, buf, sizeof buf, nullptr, &ov);
                ASSERT_FALSE(ok);
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
                // Odd rounds wait for the event first, which consumes an auto-reset signal; even
                // rounds go straight to GetOverlappedResult. Both ways must lead to the result.
                if (i % 2) {
                    ASSERT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
                }
                DWORD n = 0;
                ASSERT_TRUE(GetOverlappedResult(dev, &ov, &n, TRUE));
                ASSERT_EQ(n, sizeof buf);
                if (t != 2) {
                    if (i > 0) {
                        // The threads share one sequence, so a reader sees gaps and only growth
                        // can be checked. The first round is skipped because its number may be 0,
                        // the same as the initial prev.
                        ASSERT_GT(buf[0], prev);  // sequence numbers only grow
                    }
                    prev = buf[0];
                }
            }
            CloseHandle(ov.hEvent);
        });
    }
    for (auto& th : threads) th.join();
    CloseHandle(dev);
}

TEST(Overlapped, PollingTheStatusSeesTheBytesAndTheData) {
    TestDriver driver(TestDriver::Mode::Auto);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    for (uint32_t i = 0; i < 200; ++i) {
        // The record and buffer live on the stack of one round, so the loop may not go on until
        // the request has completed.
        OVERLAPPED ov{};  // no event: completion is seen through Internal alone
        uint32_t buf[4] = {};
        ASSERT_FALSE(ReadFile(dev, buf, sizeof buf, nullptr, &ov));
        while (!HasOverlappedIoCompleted(&ov)) Sleep(0);
        // The polling loop looks at the status alone. The count and the data must therefore be in
        // place before the status changes, or these checks would see old values.
        EXPECT_EQ(ov.InternalHigh, sizeof buf);
        EXPECT_EQ(buf[0], i);
    }
    CloseHandle(dev);
}

TEST(Overlapped, NonDeviceHandlesAreRefused) {
    // A valid handle that has no device behind it: reading, fetching a result and cancelling must
    // each refuse it.
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    char buf[4];
    EXPECT_FALSE(ReadFile(e, buf, 4, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(GetOverlappedResult(e, &ov, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CancelIo(e));
    CloseHandle(e);
}

}  // namespace
