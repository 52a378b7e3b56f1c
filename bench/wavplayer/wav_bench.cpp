// Converting ten minutes of 44.1 kHz 16-bit stereo to 50000 frames/s, 16-bit stereo, from
// a file image in memory, in one run:
//   - the whole load (LoadWavMemory, and LoadWavFile from the page cache), allocation of
//     the output block included;
//   - soxr at its quickest setting without dither, into a freshly allocated block and into
//     a block touched before (warm);
//   - the conversion alone (the resampler over the image into a warm block), per
//     instruction set, and a memcpy of the output as the floor;
//   - the cost of a fresh block's pages: a plain malloc touched once per page, and the
//     loader's output block.
// Every benchmark is repeated; the end of the run prints each one's best time and spread
// and the ratios between them. Counters: output frames per second, and the peak heap in
// use during one load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "wavplayer/outblock.h"
#include "wavplayer/resampler.h"
#include "wavplayer/wavfile.h"

// ---- Heap accounting: every allocation of the process passes through these -----------
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define M24_HEAP_ACCOUNTING 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}
namespace {
std::atomic<long long> g_heapNow{0}, g_heapPeak{0};
void f_Add(void* p) {
    if (!p) return;
    long long now = g_heapNow += static_cast<long long>(malloc_usable_size(p));
    long long peak = g_heapPeak.load();
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
    }
}
void f_Remove(void* p) {
    if (p) g_heapNow -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace
extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    f_Add(p);
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    f_Add(p);
    return p;
}
void* realloc(void* old, size_t n) {
    f_Remove(old);
    void* p = __libc_realloc(old, n);
    f_Add(p ? p : (n ? old : nullptr));
    return p;
}
void free(void* p) {
    f_Remove(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    f_Add(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
    void* p = memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace {

constexpr uint32_t InRate = 44100, OutRate = 50000, Seconds = 600;
constexpr uint32_t InFrames = InRate * Seconds;
constexpr size_t ChunkBytes = 131072;
constexpr size_t HeaderBytes = 44;
constexpr size_t PageBytes = 4096;
constexpr int Repetitions = 5;

// The ten-minute file: its image in memory, and the same bytes in a temporary file.
struct TestFile {
    std::vector<unsigned char> image;
    std::string dir, path;
    TestFile() {
        const uint32_t dataBytes = InFrames * 4;
        image.reserve(HeaderBytes + dataBytes);
        auto put = [&](const void* p, size_t n) {
            image.insert(image.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
        };
        auto put32 = [&](uint32_t v) { put(&v, 4); };
        auto put16 = [&](uint16_t v) { put(&v, 2); };
        put("RIFF", 4);
        put32(36 + dataBytes);
        put("WAVEfmt ", 8);
        put32(16);
        put16(1);
        put16(2);
        put32(InRate);
        put32(InRate * 4);
        put16(4);
        put16(16);
        put("data", 4);
        put32(dataBytes);
        // Two tones and some noise, well inside full scale.
        uint32_t noise = 12345;
        for (uint32_t i = 0; i < InFrames; ++i) {
            double t = static_cast<double>(i) / InRate;
            noise = noise * 1664525u + 1013904223u;
            double n = static_cast<int32_t>(noise >> 16 & 0xFFF) - 2048;
            int16_t frame[2] = {static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t) + n),
                                static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1234.5 * t) + n)};
            put(frame, 4);
        }
        char pattern[] = "/tmp/wav_bench.XXXXXX";
        if (!mkdtemp(pattern)) abort();
        dir = pattern;
        path = dir + "/ten_minutes.wav";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(image.data(), 1, image.size(), f) != image.size() || fclose(f) != 0) abort();
    }
    ~TestFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    const int16_t* Samples() const { return reinterpret_cast<const int16_t*>(image.data() + HeaderBytes); }
};

const TestFile& File() {
    static TestFile file;
    return file;
}

// Output frames of the conversion: floor((n - 1) * 2^24 / step) + 1.
uint64_t OutFrames() {
    uint64_t step = (static_cast<uint64_t>(InRate) << 24) / OutRate;
    return (static_cast<uint64_t>(InFrames) - 1) * 16777216 / step + 1;
}

size_t OutBytes() { return static_cast<size_t>(OutFrames()) * 4; }

// A block written once, so that its pages are present: what "warm" means below.
unsigned char* WarmBlock(size_t bytes) {
    unsigned char* block = static_cast<unsigned char*>(malloc(bytes));
    if (!block) abort();
    memset(block, 0, bytes);
    return block;
}

// LoadWavMemory's output, to check the other conversions against (outside the timed parts).
const std::vector<unsigned char>& Reference() {
    static std::vector<unsigned char> reference = [] {
        void* buffer = nullptr;
        uint32_t bytes = 0;
        const TestFile& file = File();
        if (LoadWavMemory(file.image.data(), file.image.size(), 2, 16, OutRate, &buffer, &bytes) != WAV_OK) abort();
        std::vector<unsigned char> copy(static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + bytes);
        free(buffer);
        return copy;
    }();
    return reference;
}

// The timed part of one iteration: wall time goes to the benchmark as its manual time, and
// this thread's processor time is summed into the counter cpu_ms (per iteration). On a
// machine shared with other work the two differ by the time the thread waited for a core.
class Timed {
public:
    explicit Timed(benchmark::State& state) : state_(state) {}
    ~Timed() { state_.counters["cpu_ms"] = state_.iterations() ? cpu_ * 1000 / state_.iterations() : 0; }
    void Start() {
        cpuStart_ = f_ThreadCpu();
        wallStart_ = std::chrono::steady_clock::now();
    }
    void Stop() {
        state_.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count());
        cpu_ += f_ThreadCpu() - cpuStart_;
    }

private:
    static double f_ThreadCpu() {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    benchmark::State& state_;
    std::chrono::steady_clock::time_point wallStart_;
    double cpuStart_ = 0, cpu_ = 0;
};

void SetCounters(benchmark::State& state, long long peakHeap) {
    state.counters["out_frames_per_s"] = benchmark::Counter(static_cast<double>(OutFrames()) * state.iterations(),
                                                            benchmark::Counter::kIsRate);
#ifdef M24_HEAP_ACCOUNTING
    state.counters["peak_heap_MiB"] = static_cast<double>(peakHeap) / (1 << 20);
#else
    (void)peakHeap;
#endif
}

long long f_PeakStart() {
#ifdef M24_HEAP_ACCOUNTING
    g_heapPeak = g_heapNow.load();
    return g_heapNow.load();
#else
    return 0;
#endif
}

long long f_PeakSince(long long start) {
#ifdef M24_HEAP_ACCOUNTING
    return g_heapPeak.load() - start;
#else
    (void)start;
    return 0;
#endif
}

// The whole load: from the image (or the file) to a filled output block, allocation of the
// block included; releasing it is the caller's later business and is not timed.
void f_Load(benchmark::State& state, bool fromFile) {
    Timed timed(state);
    const TestFile& file = File();
    long long peak = 0;
    for (auto _ : state) {
        void* buffer = nullptr;
        uint32_t bytes = 0;
        long long start = f_PeakStart();
        timed.Start();
        unsigned code = fromFile ? LoadWavFile(file.path.c_str(), 2, 16, OutRate, &buffer, &bytes)
                                 : LoadWavMemory(file.image.data(), file.image.size(), 2, 16, OutRate, &buffer, &bytes);
        timed.Stop();
        peak = f_PeakSince(start);
        if (code != WAV_OK || bytes != OutBytes()) {
            state.SkipWithError(WavErrorText(code));
            free(buffer);
            break;
        }
        benchmark::DoNotOptimize(buffer);
        free(buffer);
    }
    SetCounters(state, peak);
    // What the loader is meant to hold: one input chunk plus the output block.
    const uint32_t capacity = ResampledCapacity(InFrames, InRate, OutRate);
    state.counters["chunk_plus_block_MiB"] = static_cast<double>(ChunkBytes + capacity * 4ull) / (1 << 20);
}

void BM_LoadWavMemory(benchmark::State& state) { f_Load(state, false); }
void BM_LoadWavFile(benchmark::State& state) { f_Load(state, true); }

// soxr from the image in 128 KiB pieces; a fresh output block per run (its allocation
// timed) or one warm block for all runs.
void f_Soxr(benchmark::State& state, bool fresh) {
    Timed timed(state);
    const TestFile& file = File();
    const size_t outCapacity = OutFrames() + 64;
    int16_t* warm = fresh ? nullptr : reinterpret_cast<int16_t*>(WarmBlock(outCapacity * 4));
    size_t produced = 0;
    for (auto _ : state) {
        timed.Start();
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
        soxr_t soxr = soxr_create(InRate, OutRate, 2, &error, &io, &quality, nullptr);
        int16_t* out = fresh ? static_cast<int16_t*>(malloc(outCapacity * 4)) : warm;
        if (error || !out) {
            state.SkipWithError("soxr set-up failed");
            break;
        }
        produced = 0;
        size_t done = 0;
        const int16_t* in = file.Samples();
        for (size_t first = 0; first < InFrames; first += ChunkBytes / 4) {
            size_t frames = std::min<size_t>(ChunkBytes / 4, InFrames - first);
            soxr_process(soxr, in + 2 * first, frames, nullptr, out + 2 * produced, outCapacity - produced, &done);
            produced += done;
        }
        do {  // flush
            soxr_process(soxr, nullptr, 0, nullptr, out + 2 * produced, outCapacity - produced, &done);
            produced += done;
        } while (done > 0 && produced < outCapacity);
        soxr_delete(soxr);
        benchmark::DoNotOptimize(out);
        timed.Stop();
        if (fresh) free(out);
    }
    free(warm);
    state.counters["frames_out"] = static_cast<double>(produced);
    SetCounters(state, 0);
}

void BM_SoxrFreshBlock(benchmark::State& state) { f_Soxr(state, true); }
void BM_SoxrWarmBlock(benchmark::State& state) { f_Soxr(state, false); }

// The conversion alone: the resampler straight over the image's samples in 128 KiB pieces
// into a warm block, with the loops of one instruction set (0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512).
void BM_Conversion(benchmark::State& state) {
    const unsigned set = static_cast<unsigned>(state.range(0));
    if (ResamplerLimitVectorSet(set) != set) {
        ResamplerLimitVectorSet(RESAMPLER_AVX512);
        state.SkipWithError("instruction set not present");
        for (auto _ : state) {
        }
        return;
    }
    Timed timed(state);
    const TestFile& file = File();
    const std::vector<unsigned char>& reference = Reference();
    const uint32_t capacity = ResampledCapacity(InFrames, InRate, OutRate);
    unsigned char* block = WarmBlock(static_cast<size_t>(capacity) * 4);
    SampleCursor in = {nullptr, 0, 4, 0, 0};
    SampleCursor out = {block, 0, 4, 0, capacity * 4};
    for (auto _ : state) {
        timed.Start();
        Resampler r;
        out.offset = 0;
        ResamplerInit(&r, ReadStereo16, &in, WriteStereo16, &out, 2, InRate, OutRate);
        const unsigned char* data = file.image.data() + HeaderBytes;
        for (size_t first = 0; first < InFrames * 4ull; first += ChunkBytes) {
            in.base = const_cast<unsigned char*>(data + first);
            in.offset = 0;
            in.limit = static_cast<uint32_t>(std::min<size_t>(ChunkBytes, InFrames * 4ull - first));
            ResamplerProcess(&r);
        }
        ResamplerFinish(&r);
        timed.Stop();
        benchmark::DoNotOptimize(block);
    }
    ResamplerLimitVectorSet(RESAMPLER_AVX512);
    if (out.offset != reference.size() || memcmp(block, reference.data(), reference.size()) != 0)
        state.SkipWithError("the conversion disagrees with LoadWavMemory");
    free(block);
    SetCounters(state, 0);
}

// The floor: copying the output's bytes from one warm block to another.
void BM_MemcpyFloor(benchmark::State& state) {
    Timed timed(state);
    const std::vector<unsigned char>& reference = Reference();
    unsigned char* block = WarmBlock(reference.size());
    for (auto _ : state) {
        timed.Start();
        memcpy(block, reference.data(), reference.size());
        benchmark::ClobberMemory();
        timed.Stop();
    }
    free(block);
    SetCounters(state, 0);
}

// A fresh block of the output's size, written once per 4 KiB page: from plain malloc (every
// page faults in on its first write) and from the loader's AllocateOutputBlock.
void f_FreshPages(benchmark::State& state, void* (*allocate)(size_t)) {
    Timed timed(state);
    const size_t bytes = OutBytes();
    for (auto _ : state) {
        timed.Start();
        unsigned char* block = static_cast<unsigned char*>(allocate(bytes));
        if (!block) abort();
        for (size_t i = 0; i < bytes; i += PageBytes) block[i] = 1;
        benchmark::ClobberMemory();
        timed.Stop();
        free(block);
    }
    state.counters["pages"] = static_cast<double>(bytes / PageBytes);
}

void BM_FirstTouchMalloc(benchmark::State& state) { f_FreshPages(state, malloc); }
void BM_FirstTouchOutputBlock(benchmark::State& state) { f_FreshPages(state, AllocateOutputBlock); }

// The specified arithmetic written as a plain loop over the image: 16-bit stereo in, 16-bit
// stereo out, one interpolation per channel per output frame; checked against the loader.
inline int32_t Cubic(const int32_t* y, int32_t t) {
    int32_t a3 = -y[0] + 3 * y[1] - 3 * y[2] + y[3];
    int32_t a2 = 2 * y[0] - 5 * y[1] + 4 * y[2] - y[3];
    int32_t a1 = y[2] - y[0];
    int32_t s1 = static_cast<int32_t>((static_cast<int64_t>(a3) * t + 8388608) >> 24);
    int32_t s2 = static_cast<int32_t>((static_cast<int64_t>(a2 + s1) * t + 8388608) >> 24);
    int32_t s3 = static_cast<int32_t>((static_cast<int64_t>(a1 + s2) * t + 8388608) >> 24);
    int32_t r = (s3 + 2 * y[1]) / 2;
    return r < -8388608 ? -8388608 : r > 8388607 ? 8388607 : r;
}

void BM_PlainLoop(benchmark::State& state) {
    Timed timed(state);
    const int32_t step = static_cast<int32_t>((static_cast<uint64_t>(InRate) << 24) / OutRate);
    const std::vector<unsigned char>& reference = Reference();
    const int16_t* samples = File().Samples();
    int16_t* out = reinterpret_cast<int16_t*>(WarmBlock(OutBytes() + 4));
    size_t produced = 0;
    for (auto _ : state) {
        timed.Start();
        int32_t h[2][4] = {};
        int32_t position = 16777216;
        produced = 0;
        for (uint32_t f = 0; f < InFrames; ++f) {
            int32_t in[2] = {samples[2 * f] * 256, samples[2 * f + 1] * 256};
            if (f < 2) {
                for (int k = 0; k < 2; ++k) {
                    h[k][f + 2] = in[k];
                    if (f == 1) h[k][1] = 2 * h[k][2] - in[k];
                }
                continue;
            }
            int32_t pos = position - 16777216;
            for (int k = 0; k < 2; ++k) {
                h[k][0] = h[k][1], h[k][1] = h[k][2], h[k][2] = h[k][3], h[k][3] = in[k];
            }
            for (; pos <= 16777215; pos += step) {
                out[2 * produced] = static_cast<int16_t>(Cubic(h[0], pos) >> 8);
                out[2 * produced + 1] = static_cast<int16_t>(Cubic(h[1], pos) >> 8);
                ++produced;
            }
            position = pos;
        }
        int32_t pos = position - 16777216;
        for (int k = 0; k < 2; ++k) {
            h[k][0] = h[k][1], h[k][1] = h[k][2], h[k][2] = h[k][3], h[k][3] = 2 * h[k][2] - h[k][1];
        }
        for (; pos <= 16777216; pos += step) {
            out[2 * produced] = static_cast<int16_t>(Cubic(h[0], pos) >> 8);
            out[2 * produced + 1] = static_cast<int16_t>(Cubic(h[1], pos) >> 8);
            ++produced;
        }
        timed.Stop();
        benchmark::DoNotOptimize(out);
    }
    if (produced * 4 != reference.size() || memcmp(out, reference.data(), reference.size()) != 0)
        state.SkipWithError("the plain loop disagrees with LoadWavMemory");
    free(out);
    SetCounters(state, 0);
}

#define M24_WAV_BENCHMARK(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(Repetitions)->MinWarmUpTime(0.2)
M24_WAV_BENCHMARK(BM_LoadWavMemory);
M24_WAV_BENCHMARK(BM_LoadWavFile);
M24_WAV_BENCHMARK(BM_SoxrFreshBlock);
M24_WAV_BENCHMARK(BM_SoxrWarmBlock);
M24_WAV_BENCHMARK(BM_Conversion)->ArgName("set")->DenseRange(RESAMPLER_SCALAR, RESAMPLER_AVX512);
M24_WAV_BENCHMARK(BM_MemcpyFloor);
M24_WAV_BENCHMARK(BM_FirstTouchMalloc);
M24_WAV_BENCHMARK(BM_FirstTouchOutputBlock);
M24_WAV_BENCHMARK(BM_PlainLoop);
#undef M24_WAV_BENCHMARK

// The console report, plus each benchmark's best and spread over its repetitions and the
// ratios that matter, printed at the end, for wall time and for this thread's processor time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string name = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            auto cpu = run.counters.find("cpu_ms");
            Times& t = times_[name];
            t.wall.Add(run.GetAdjustedRealTime());
            t.cpu.Add(cpu == run.counters.end() ? 0 : cpu->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nbest of %d repetitions (ms) and spread (worst / best - 1):\n", Repetitions);
        printf("  %-30s %10s %8s %10s %8s\n", "", "wall", "spread", "cpu", "spread");
        for (const auto& [name, t] : times_)
            printf("  %-30s %10.2f %7.1f%% %10.2f %7.1f%%\n", name.c_str(), t.wall.best, t.wall.Spread(),
                   t.cpu.best, t.cpu.Spread());
        std::string conversion;
        for (const char* set : {"BM_Conversion/set:3", "BM_Conversion/set:2", "BM_Conversion/set:1", "BM_Conversion/set:0"})
            if (conversion.empty() && times_.count(set)) conversion = set;
        printf("ratios of the best times:%31s %8s %8s\n", "", "wall", "cpu");
        Ratio("whole load / soxr into a warm block (goal <= 0.5)", "BM_LoadWavMemory", "BM_SoxrWarmBlock");
        Ratio("whole load / soxr into a fresh block", "BM_LoadWavMemory", "BM_SoxrFreshBlock");
        Ratio("file load / soxr into a warm block", "BM_LoadWavFile", "BM_SoxrWarmBlock");
        Ratio("conversion alone / memcpy floor (goal <= 5)", conversion, "BM_MemcpyFloor");
        Ratio("scalar conversion / vector conversion", "BM_Conversion/set:0", conversion);
        Ratio("whole load / conversion alone", "BM_LoadWavMemory", conversion);
        const double pages = static_cast<double>(OutBytes() / PageBytes);
        printf("fresh pages, written once each (us per 4 KiB page):\n");
        for (const char* name : {"BM_FirstTouchMalloc", "BM_FirstTouchOutputBlock"})
            if (times_.count(name))
                printf("  %-54s %8.2f %8.2f\n", name, times_[name].wall.best * 1000 / pages,
                       times_[name].cpu.best * 1000 / pages);
    }

private:
    struct Range {
        double best = 0, worst = 0;
        bool any = false;
        void Add(double ms) {
            best = any ? std::min(best, ms) : ms;
            worst = any ? std::max(worst, ms) : ms;
            any = true;
        }
        double Spread() const { return best > 0 ? 100 * (worst / best - 1) : 0; }
    };
    struct Times {
        Range wall, cpu;
    };
    std::map<std::string, Times> times_;

    void Ratio(const char* what, const std::string& a, const std::string& b) {
        if (times_.count(a) && times_.count(b) && times_[b].wall.best > 0 && times_[b].cpu.best > 0)
            printf("  %-54s %8.3f %8.3f\n", what, times_[a].wall.best / times_[b].wall.best,
                   times_[a].cpu.best / times_[b].cpu.best);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
