// Converting ten minutes of 44.1 kHz 16-bit stereo to 50000 frames/s, 16-bit stereo:
// LoadWavFile, soxr at its quickest setting, and a plain loop of the same arithmetic as
// LoadWavFile. Each reads the same file in 128 KiB pieces into a freshly allocated output
// block. Counters: output frames per second, and the peak heap in use during one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <soxr.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The ten-minute file, written once per run into a temporary directory.
struct TestFile {
    std::string dir, path;
    TestFile() {
        char pattern[] = "/tmp/wav_bench.XXXXXX";
        if (!mkdtemp(pattern)) abort();
        dir = pattern;
        path = dir + "/ten_minutes.wav";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) abort();
        const uint32_t dataBytes = InFrames * 4;
        auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
        auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
        fwrite("RIFF", 1, 4, f);
        put32(36 + dataBytes);
        fwrite("WAVEfmt ", 1, 8, f);
        put32(16);
        put16(1);
        put16(2);
        put32(InRate);
        put32(InRate * 4);
        put16(4);
        put16(16);
        fwrite("data", 1, 4, f);
        put32(dataBytes);
        // Two tones and some noise, well inside full scale.
        std::vector<int16_t> block(2 * 44100);
        uint32_t noise = 12345;
        for (uint32_t first = 0; first < InFrames; first += 44100) {
            for (uint32_t i = 0; i < 44100; ++i) {
                double t = static_cast<double>(first + i) / InRate;
                noise = noise * 1664525u + 1013904223u;
                double n = static_cast<int32_t>(noise >> 16 & 0xFFF) - 2048;
                block[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t) + n);
                block[2 * i + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1234.5 * t) + n);
            }
            fwrite(block.data(), 2, block.size(), f);
        }
        fclose(f);
    }
    ~TestFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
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

void BM_LoadWavFile(benchmark::State& state) {
    const std::string& path = File().path;
    long long peak = 0;
    for (auto _ : state) {
        void* buffer = nullptr;
        uint32_t bytes = 0;
        long long start = f_PeakStart();
        unsigned code = LoadWavFile(path.c_str(), 2, 16, OutRate, &buffer, &bytes);
        peak = f_PeakSince(start);
        if (code != WAV_OK || bytes != OutFrames() * 4) {
            state.SkipWithError(WavErrorText(code));
            free(buffer);
            break;
        }
        benchmark::DoNotOptimize(buffer);
        free(buffer);
    }
    SetCounters(state, peak);
    // What LoadWavFile is meant to hold: one input chunk plus the output block.
    const uint32_t capacity = ResampledCapacity(InFrames, InRate, OutRate);
    state.counters["chunk_plus_block_MiB"] = static_cast<double>(ChunkBytes + capacity * 4ull) / (1 << 20);
}

void BM_SoxrQuick(benchmark::State& state) {
    const std::string& path = File().path;
    long long peak = 0;
    for (auto _ : state) {
        long long start = f_PeakStart();
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
        soxr_t soxr = soxr_create(InRate, OutRate, 2, &error, &io, &quality, nullptr);
        int fd = open(path.c_str(), O_RDONLY);
        const size_t outCapacity = OutFrames() + 64;
        int16_t* out = static_cast<int16_t*>(malloc(outCapacity * 4));
        int16_t* chunk = static_cast<int16_t*>(malloc(ChunkBytes));
        if (error || fd < 0 || !out || !chunk || lseek(fd, 44, SEEK_SET) != 44) {
            state.SkipWithError("soxr set-up failed");
            break;
        }
        size_t produced = 0, done = 0;
        ssize_t n;
        while ((n = read(fd, chunk, ChunkBytes)) > 0) {
            size_t used = 0;
            soxr_process(soxr, chunk, static_cast<size_t>(n) / 4, &used, out + 2 * produced,
                         outCapacity - produced, &done);
            produced += done;
        }
        do {  // flush
            soxr_process(soxr, nullptr, 0, nullptr, out + 2 * produced, outCapacity - produced, &done);
            produced += done;
        } while (done > 0 && produced < outCapacity);
        close(fd);
        soxr_delete(soxr);
        free(chunk);
        benchmark::DoNotOptimize(out);
        peak = f_PeakSince(start);
        free(out);
        state.counters["frames_out"] = static_cast<double>(produced);
    }
    SetCounters(state, peak);
}

// The specified arithmetic written as a plain loop: 16-bit stereo in, 16-bit stereo out,
// one interpolation per channel per output frame.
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
    const std::string& path = File().path;
    const int32_t step = static_cast<int32_t>((static_cast<uint64_t>(InRate) << 24) / OutRate);
    long long peak = 0;
    // LoadWavFile's output, to check the loop against (outside the timed part).
    void* reference = nullptr;
    uint32_t referenceBytes = 0;
    if (LoadWavFile(path.c_str(), 2, 16, OutRate, &reference, &referenceBytes) != WAV_OK) {
        state.SkipWithError("LoadWavFile failed");
        return;
    }
    for (auto _ : state) {
        long long start = f_PeakStart();
        int fd = open(path.c_str(), O_RDONLY);
        const size_t outCapacity = OutFrames() + 1;
        int16_t* out = static_cast<int16_t*>(malloc(outCapacity * 4));
        int16_t* chunk = static_cast<int16_t*>(malloc(ChunkBytes));
        if (fd < 0 || !out || !chunk || lseek(fd, 44, SEEK_SET) != 44) {
            state.SkipWithError("set-up failed");
            break;
        }
        int32_t h[2][4] = {};
        int32_t position = 16777216;
        uint32_t seen = 0;
        size_t produced = 0;
        ssize_t n;
        while ((n = read(fd, chunk, ChunkBytes)) > 0) {
            for (ssize_t f = 0; f < n / 4; ++f) {
                int32_t in[2] = {chunk[2 * f] * 256, chunk[2 * f + 1] * 256};
                if (seen < 2) {
                    for (int k = 0; k < 2; ++k) {
                        h[k][seen + 2] = in[k];
                        if (seen == 1) h[k][1] = 2 * h[k][2] - in[k];
                    }
                    ++seen;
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
        close(fd);
        free(chunk);
        peak = f_PeakSince(start);
        if (produced != OutFrames() || produced * 4 != referenceBytes ||
            memcmp(out, reference, referenceBytes) != 0) {
            state.SkipWithError("the plain loop disagrees with LoadWavFile");
            free(out);
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    free(reference);
    SetCounters(state, peak);
}

BENCHMARK(BM_LoadWavFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxrQuick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
