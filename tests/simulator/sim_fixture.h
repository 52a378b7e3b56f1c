// Test fixture for the simulated device library: a private state directory, a configuration
// written per test, and helpers for overlapped I/O on the data handle.
#pragma once

#include "devaccess/qusbapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace simtest {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes the configuration (prefixed with the test's name, so that every test has its
    // own fault counters) and points M24SIM_CONFIG at it.
    void Config(const std::string& toml);
    // CreateQInstance + OpenModule(slot); fails the test when either fails.
    IQM610* Open(WORD slot = 0);
    void Release();
    // CreateQInstance + OpenModule(slot), which must fail; returns what the library printed
    // on standard error meanwhile. The instance stays in m_ for LastErrorText.
    std::string OpenRefused(WORD slot = 0);
    StatisticsBlock Stats();
    std::string LastErrorText(DWORD* code = nullptr);
    // The final-state report as key -> value.
    std::string ReportValue(const std::string& key);

    IQM610* m_ = nullptr;
    std::string dir_;
};

// The lines of a file (none when missing); whole files: e2e::ReadFile.
std::vector<std::string> ReadLines(const std::string& path);

// A 16-bit stereo WAV: rate and interleaved samples. Fails the test on a malformed file.
struct Wav {
    uint32_t rate = 0;
    std::vector<int16_t> samples;  // ch0, ch1, ch0, ...
    size_t Frames() const { return samples.size() / 2; }
};
Wav ReadWav(const std::string& path);

// Requests on the data handle, each with its own OVERLAPPED, event and buffer.
class IoRing {
public:
    IoRing(HANDLE handle, size_t count, size_t bytes);
    ~IoRing();
    // Queues request i; true when accepted (pending).
    bool Read(size_t i);
    bool Write(size_t i);
    // Waits for request i; returns false on time-out. `error` gets its completion error.
    bool Wait(size_t i, DWORD timeoutMs, DWORD* bytes, DWORD* error);
    void CancelAndDrain();
    int16_t* Buffer(size_t i) { return buffers_[i].data(); }
    OVERLAPPED* Overlapped(size_t i) { return &ov_[i]; }
    size_t Count() const { return ov_.size(); }

private:
    HANDLE handle_;
    size_t bytes_;
    std::vector<std::vector<int16_t>> buffers_;
    std::vector<OVERLAPPED> ov_;
    std::vector<HANDLE> events_;
    std::vector<bool> pending_;
};

// The DAC parameter block written to module memory.
bool WriteDacParams(IQM610* m, uint16_t divider, uint8_t flags, uint32_t frameCount, uint16_t blockFrames,
                    int16_t zero0 = 0, int16_t zero1 = 0);

// Polls until `pred` is true or `timeoutMs` passes.
template <typename F>
bool WaitFor(F pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(5);
    }
    return true;
}

// The helper program next to the test binary.
std::string HelperPath();
// Runs the helper with arguments and extra environment; returns its exit status and stdout.
int RunHelper(const std::vector<std::string>& args, std::string* out = nullptr);
// The same, but a helper still running after `timeoutMs` is killed and -1 returned. `pid`
// gets the helper's process number.
int RunHelperFor(const std::vector<std::string>& args, int timeoutMs, std::string* out = nullptr, long* pid = nullptr);

}  // namespace simtest
