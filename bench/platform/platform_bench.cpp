// Event wake-up latency and overlapped request round trips through the layer.
//   platform_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// "per_wake" is one SetEvent -> wake of the waiting thread (a ping-pong round trip / 2).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "test_driver.h"
#include "winapi.h"

namespace {

// Lives on the benchmark's stack and is shared by address with the thread, so the thread must end
// before the benchmark returns.
struct PingPong {
    HANDLE ping, pong, stop;
};

DWORD Ponger(LPVOID p) {
    PingPong* pp = static_cast<PingPong*>(p);
    // When both are signalled the lowest index is reported, so stop at index 0 wins over ping; any
    // result but index 1 ends the loop.
    HANDLE h[2] = {pp->stop, pp->ping};
    while (WaitForMultipleObjects(2, h, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pp->pong);
    return 0;
}

void BM_SetEventWake(benchmark::State& state) {
    // ping and pong are auto-reset: each successful wait uses up its signal, so the loop needs no
    // ResetEvent. stop is manual-reset and stays set.
    PingPong pp{CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr),
                CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, Ponger, &pp, 0, nullptr);
    for (auto _ : state) {
        SetEvent(pp.ping);
        WaitForSingleObject(pp.pong, INFINITE);
    }
    // Rate plus invert gives elapsed time / (2 * iterations): 1000 round trips in 10 ms are 2000
    // wakes, so 5 us each.
    state.counters["per_wake"] =
        benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Stop, join, then close: the thread may still be waiting on these handles until the join
    // returns.
    SetEvent(pp.stop);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    for (HANDLE h : {pp.ping, pp.pong, pp.stop}) CloseHandle(h);
}
// Real time, because this thread sleeps for part of each round trip and its CPU time would leave
// that out.
BENCHMARK(BM_SetEventWake)->UseRealTime();

// ReadFile -> the driver completes it from its worker thread -> GetOverlappedResult(wait).
void BM_OverlappedRoundTrip(benchmark::State& state) {
    m24test::TestDriver driver(m24test::TestDriver::Mode::Auto);
    // The handle refers to the driver by address, so it is closed before the driver goes out of
    // scope.
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint32_t buffer[128];
    for (auto _ : state) {
        // One request is outstanding at a time, which lets ov and buffer be reused; the byte count
        // comes from GetOverlappedResult.
        ReadFile(dev, buffer, sizeof buffer, nullptr, &ov);
        DWORD n = 0;
        if (!GetOverlappedResult(dev, &ov, &n, TRUE)) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(n);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(dev);
}
BENCHMARK(BM_OverlappedRoundTrip)->UseRealTime();

// The same, waiting on the request's event first (the usual program loop).
void BM_OverlappedRoundTripViaEvent(benchmark::State& state) {
    m24test::TestDriver driver(m24test::TestDriver::Mode::Auto);
    HANDLE dev = m24win::CreateDeviceHandle(&driver);
    OVERLAPPED ov{};
    // Auto-reset: the wait in the loop consumes the signal, so the result is then fetched with
    // FALSE, without a second wait.
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    uint32_t buffer[128];
    for (auto _ : state) {
        ReadFile(dev, buffer, sizeof buffer, nullptr, &ov);
        WaitForSingleObject(ov.hEvent, INFINITE);
        DWORD n = 0;
        if (!GetOverlappedResult(dev, &ov, &n, FALSE)) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(n);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(dev);
}
BENCHMARK(BM_OverlappedRoundTripViaEvent)->UseRealTime();

// A poll of 64 handles of which the last is signalled (manual reset).
void BM_WaitAny64Poll(benchmark::State& state) {
    HANDLE h[64];
    for (auto& x : h) x = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetEvent(h[63]);
    // Expected result is WAIT_OBJECT_0 + 63, reached after 63 unsignalled handles; the zero
    // time-out means the call does not block.
    for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(64, h, FALSE, 0));
    for (auto x : h) CloseHandle(x);
}
BENCHMARK(BM_WaitAny64Poll);

// Only this thread uses the section, so each pass costs one enter and leave without waiting.
void BM_CriticalSectionUncontended(benchmark::State& state) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSectionUncontended);

}  // namespace

BENCHMARK_MAIN();
