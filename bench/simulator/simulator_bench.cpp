// Streaming through the simulated module the way the repeater does: ADC at 100 kHz into
// 32 overlapped reads of 640 bytes, DAC at 100 kHz from 2 overlapped writes of 1280 bytes,
// for 10 s. Reports the process CPU time per second of streaming (library engine thread
// included) and how far the delivered ADC and DAC rates are from nominal. The second
// argument records a timeline (1) or not (0); with one, also its size per second.
//
//   simulator_bench [--benchmark_min_time=...]   (one 10 s iteration per run)
#include "devaccess/qusbapi.h"
#include "test_util.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Request {
    OVERLAPPED ov{};
    HANDLE event = nullptr;
    std::vector<int16_t> buffer;
};

void Issue(HANDLE h, Request& r, bool write, DWORD bytes) {
    std::memset(&r.ov, 0, sizeof r.ov);
    r.ov.hEvent = r.event;
    BOOL ok = write ? WriteFile(h, r.buffer.data(), bytes, nullptr, &r.ov) : ReadFile(h, r.buffer.data(), bytes, nullptr, &r.ov);
    if (ok || GetLastError() != ERROR_IO_PENDING) std::abort();
}

void BM_RepeaterStreaming(benchmark::State& state) {
    const double kSeconds = static_cast<double>(state.range(0));
    const bool kTimeline = state.range(1) != 0;
    const std::string dir = e2e::MakeTempDir("m24sim-bench");
    setenv("M24SIM_STATE_DIR", dir.c_str(), 1);
    unsetenv("M24SIM_CONFIG");
    std::string timeline = dir + "/timeline.json";
    if (kTimeline) setenv("M24SIM_TIMELINE", timeline.c_str(), 1);
    else unsetenv("M24SIM_TIMELINE");
    for (auto _ : state) {
        IQM610* m = static_cast<IQM610*>(CreateQInstance("m610"));
        if (m == nullptr || !m->OpenModule(0)) {
            state.SkipWithError("cannot open the simulated module");
            return;
        }
        HANDLE h = m->GetModuleHandle();
        ADC_PARS ap{};
        ap.ChannelCount = 1;
        ap.ChannelList[0] = 0x20;
        ap.AdcRate = 100.0;
        DacParamBlock b{};
        b.RateDivider = 1;
        b.ModeByte = 1;
        b.Flags = DacFlagAlwaysSet;
        b.BlockFrames = 320;
        m->STOP_ADC();
        m->STOP_DAC();
        m->SET_ADC_PARS(&ap);
        m->WriteModuleMemory(reinterpret_cast<BYTE*>(&b), sizeof b, ModuleMemory::DacParamBlock);

        std::vector<Request> reads(32), writes(2);
        for (Request& r : reads) {
            r.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            r.buffer.resize(320);
        }
        for (Request& w : writes) {
            w.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            w.buffer.assign(640, 0);
        }
        for (Request& w : writes) Issue(h, w, true, 1280);
        for (Request& r : reads) Issue(h, r, false, 640);

        double cpu0 = CpuSeconds(), main0 = ThreadCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        m->START_DAC();
        m->START_ADC();
        uint64_t samples = 0;
        size_t ri = 0, wi = 0;
        auto end = t0 + std::chrono::duration<double>(kSeconds);
        while (std::chrono::steady_clock::now() < end) {
            Request& r = reads[ri];
            if (WaitForSingleObject(r.event, 2000) != WAIT_OBJECT_0) {
                state.SkipWithError("read time-out");
                break;
            }
            DWORD n = 0;
            GetOverlappedResult(h, &r.ov, &n, TRUE);
            samples += n / 2;
            // Each block of 320 samples becomes one DAC block, as the repeater copies it.
            Request& w = writes[wi];
            if (WaitForSingleObject(w.event, 2000) != WAIT_OBJECT_0) {
                state.SkipWithError("write time-out");
                break;
            }
            GetOverlappedResult(h, &w.ov, &n, TRUE);
            for (size_t i = 0; i < 320; i++) w.buffer[2 * i] = static_cast<int16_t>(r.buffer[i] << 2);
            Issue(h, w, true, 1280);
            wi = (wi + 1) % writes.size();
            Issue(h, r, false, 640);
            ri = (ri + 1) % reads.size();
        }
        auto t1 = std::chrono::steady_clock::now();
        StatisticsBlock s{};
        m->ReadModuleMemory(reinterpret_cast<BYTE*>(&s), sizeof s, ModuleMemory::StatisticsBlock);
        double cpu1 = CpuSeconds(), main1 = ThreadCpuSeconds();
        m->STOP_ADC();
        m->STOP_DAC();
        CancelIo(h);
        for (Request& r : reads) {
            DWORD n;
            GetOverlappedResult(h, &r.ov, &n, TRUE);
            CloseHandle(r.event);
        }
        for (Request& w : writes) {
            DWORD n;
            GetOverlappedResult(h, &w.ov, &n, TRUE);
            CloseHandle(w.event);
        }
        m->ReleaseInstance();

        double wall = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_ms_per_s"] = (cpu1 - cpu0) / wall * 1000.0;
        // The library's share: everything but the program's own (main) thread.
        state.counters["library_cpu_ms_per_s"] = ((cpu1 - cpu0) - (main1 - main0)) / wall * 1000.0;
        // Delivered to the program: samples in completed reads (one block may be in transit).
        state.counters["adc_delivered_rel_err_pct"] = (samples / (100000.0 * wall) - 1.0) * 100.0;
        state.counters["adc_engine_rel_err_pct"] = (s.AdcSamples / (100000.0 * wall) - 1.0) * 100.0;
        state.counters["dac_frames_rel_err_pct"] = ((s.DacSamples + s.DacUnderruns) / (100000.0 * wall) - 1.0) * 100.0;
        state.counters["adc_overruns"] = s.AdcOverruns;
        state.counters["dac_underruns"] = s.DacUnderruns;
        if (kTimeline) {
            unsetenv("M24SIM_TIMELINE");
            GetDllVersion();  // the configuration is read again: the timeline file is closed
            struct stat st{};
            if (stat(timeline.c_str(), &st) != 0) state.SkipWithError("no timeline file");
            state.counters["timeline_kb_per_s"] = st.st_size / 1024.0 / wall;
        }
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cannot remove the state directory");
}

BENCHMARK(BM_RepeaterStreaming)
    ->ArgNames({"seconds", "timeline"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
