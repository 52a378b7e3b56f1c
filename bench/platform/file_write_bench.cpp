// The recorder's file path through the layer against plain POSIX calls: 200000-byte blocks
// written to a file opened for writing with read sharing (the share mode is held by locks
// taken at the open), and the open + close itself.
//   platform_bench --benchmark_filter='Recording|OpenClose' --benchmark_repetitions=5
// Arg 1: write-through (O_DSYNC), as the recorder opens its file; 0: cached writes.
// The file lives in M24_BENCH_DIR (default /tmp) and is rewritten every 10 MB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "winapi.h"

namespace {

constexpr DWORD kBlockBytes = 200000;
constexpr int kBlocksPerFile = 50;

std::string BenchFile() {
    const char* dir = std::getenv("M24_BENCH_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/m24win-bench-" + std::to_string(getpid()) + ".dat";
}

HANDLE OpenLayer(const std::string& path, bool writeThrough) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | (writeThrough ? FILE_FLAG_WRITE_THROUGH : 0),
                       nullptr);
}

int OpenPosix(const std::string& path, bool writeThrough) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (writeThrough ? O_DSYNC : 0), 0666);
}

void BM_RecordingWriteLayer(benchmark::State& state) {
    const bool writeThrough = state.range(0) != 0;
    const std::string path = BenchFile();
    std::vector<char> block(kBlockBytes, 'x');
    HANDLE h = OpenLayer(path, writeThrough);
    int written = 0;
    for (auto _ : state) {
        if (written == kBlocksPerFile) {
            state.PauseTiming();
            CloseHandle(h);
            h = OpenLayer(path, writeThrough);
            written = 0;
            state.ResumeTiming();
        }
        DWORD n = 0;
        if (!WriteFile(h, block.data(), kBlockBytes, &n, nullptr)) state.SkipWithError("WriteFile failed");
        ++written;
    }
    CloseHandle(h);
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_RecordingWriteLayer)->Arg(1)->Arg(0)->UseRealTime();

void BM_RecordingWritePosix(benchmark::State& state) {
    const bool writeThrough = state.range(0) != 0;
    const std::string path = BenchFile();
    std::vector<char> block(kBlockBytes, 'x');
    int fd = OpenPosix(path, writeThrough);
    int written = 0;
    for (auto _ : state) {
        if (written == kBlocksPerFile) {
            state.PauseTiming();
            ::close(fd);
            fd = OpenPosix(path, writeThrough);
            written = 0;
            state.ResumeTiming();
        }
        if (::write(fd, block.data(), kBlockBytes) != static_cast<ssize_t>(kBlockBytes)) state.SkipWithError("write failed");
        ++written;
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_RecordingWritePosix)->Arg(1)->Arg(0)->UseRealTime();

// Opening the recorder's file (existing, not truncated) and closing it again.
void BM_OpenCloseLayer(benchmark::State& state) {
    const std::string path = BenchFile();
    CloseHandle(OpenLayer(path, false));
    for (auto _ : state) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) state.SkipWithError("CreateFileA failed");
        CloseHandle(h);
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_OpenCloseLayer);

void BM_OpenClosePosix(benchmark::State& state) {
    const std::string path = BenchFile();
    ::close(OpenPosix(path, false));
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) state.SkipWithError("open failed");
        ::close(fd);
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_OpenClosePosix);

}  // namespace
