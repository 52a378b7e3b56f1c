// One simulated module: its flash-backed state, memory map, TTL lines, and the ADC and DAC
// engines that stream through the data handle in real time.
//
// Every public operation takes the module lock, brings the engines up to the module's clock
// first and reports a failure through `Error`. The engine thread does the same every
// `engine_tick_us` while streaming (at least every 2 ms when idle).
#pragma once

#include "config.h"
#include "diagfile.h"
#include "state.h"

#include <m24win/device.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace m24sim {

// The module lock, taken by every operation and by each engine tick.
using Lock = std::lock_guard<std::mutex>;

struct Error {
    DWORD code = 0;
    std::string text;
};

// What differs between models: one row per model.
struct ModelTraits {
    const char* name;          // GetModuleName
    const char* deviceName;    // MODULE_DESCRIPTION.DeviceName
    double maxAdcRateKHz;
    uint8_t usbSpeed;          // GetUsbSpeed: 1 = high speed
};
const ModelTraits* FindModel(const std::string& model);

class Module : public m24win::DeviceDriver {
public:
    // Opens the module of `setup`: takes the slot lock, loads the persisted state, creates the
    // data handle and starts the engine thread. Null with `err` set on failure, which is
    // also told on standard error (an "m24sim:" line).
    static std::unique_ptr<Module> Open(ModuleSpec& setup, Config& config, Error& err);
    ~Module() override;  // closes: stops the engines, closes the handle and files, unlocks

    ModuleSpec& Setup() { return spec_; }
    const ModelTraits& Model() const { return *model_; }
    HANDLE DataHandle() const { return handle_; }
    bool Unplugged();
    int64_t PausedNs();  // how long the module's clock has stood still so far

    bool Description(MODULE_DESCRIPTION* d, Error& err);
    bool StoreDescription(const MODULE_DESCRIPTION* d, Error& err);
    bool ReadMemory(BYTE* buffer, WORD count, WORD address, Error& err);
    bool WriteMemory(const BYTE* buffer, WORD count, WORD address, Error& err);
    bool EnableFlashWrite(bool on, Error& err);
    bool ReadUserFlash(BYTE* buffer, Error& err);
    bool WriteUserFlash(const BYTE* buffer, Error& err);
    bool EnableTtlOut(bool on, Error& err);
    bool TtlOut(WORD value, Error& err);
    bool TtlIn(WORD* value, Error& err);
    bool DacSample(int channel, int16_t code, Error& err);
    bool DacSamples(int16_t code0, int16_t code1, Error& err);
    bool GetAdcPars(ADC_PARS* pars, Error& err);
    bool SetAdcPars(ADC_PARS* pars, Error& err);
    bool GetDacPars(DAC_PARS* pars, Error& err);
    bool SetDacPars(DAC_PARS* pars, Error& err);
    bool StartAdc(Error& err);
    bool StopAdc(Error& err);
    bool StartDac(Error& err);
    bool StopDac(Error& err);
    // ReadData / WriteData: an overlapped ReadFile/WriteFile on the data handle that also
    // fills the request's SamplesDone and honours its time-out.
    bool QueueRequest(IoRequest* request, bool write, Error& err);

    // key=value lines of the module's present state (the final-state report).
    std::string Report(bool atExit = false);
    // Last words at process exit: the capture's last frames and header queued for its
    // writer; the engine stops touching anything.
    void ExitFlush();

    // DeviceDriver
    DWORD Submit(const m24win::DeviceRequest& request) override;
    DWORD CancelAll() override;
    void Closed() override {}

private:
    struct Request {
        OVERLAPPED* ov = nullptr;
        uint8_t* buffer = nullptr;
        DWORD length = 0;       // bytes asked for (reads: or the short length)
        DWORD done = 0;
        DWORD failError = 0;    // completes with this error when it reaches the head
        bool stalled = false;   // never completes on its own
        IoRequest* io = nullptr;
        int64_t deadline = 0;   // ns; 0 = none
        uint64_t number = 0;    // submission number in its direction (timeline)
        bool write = false;
    };

    Module(ModuleSpec& setup, Config& config, const ModelTraits& model);
    static int64_t WallNow();
    int64_t Now() const { return WallNow() - pausedNs_; }  // the module's clock
    int64_t Clock();
    bool Busy() const { return adcRunning_ || dacRunning_ || !reads_.empty() || !writes_.empty(); }
    void EngineLoop();
    void Advance();  // runs the engines up to the module's clock
    void AdvanceDac(int64_t upTo);
    void DacSlot();
    void ProduceAdcFrame();
    int16_t InputValue(int input, uint64_t index, uint64_t scan) const;
    void AbsorbWrites();
    void DrainReads();
    void Complete(Request& r, DWORD error);
    void CheckTimeouts(int64_t now);
    void Unplug();
    // Timeline hooks (called only while it records).
    void TimelineTick();
    void TimelineStall(int64_t pausedBefore);
    void TimelineSubmit(const Request& r, DWORD requested, DWORD result);
    void StopDacOutput();
    bool CheckOpen(Error& err);
    // Writes the persisted state; false (the caller undoes its change) when it did not
    // reach the disk.
    bool Store(Error& err);
    // Changes `count` bytes of the user flash at `offset` and stores them, or changes nothing.
    bool StoreFlash(size_t offset, const BYTE* bytes, size_t count, Error& err);
    // TTL log: false with `why` set when the file cannot be created.
    bool OpenTtlLog(std::string& why);
    void LogTtl();
    // DAC capture: false with `why` set when the file cannot be created.
    bool OpenCapture(std::string& why);
    std::string WavHeader() const;  // the header for the present rate (sizes filled in by the writer)
    // Queues the frames made since the last call (and with `header` the header) for the
    // capture's writer.
    void FlushWav(bool header);
    uint32_t DacRateHz() const { return DacBaseRate / (static_cast<uint32_t>(dacBlock_.RateDivider) + 1); }

    ModuleSpec& spec_;
    Config* config_;  // for the injected faults
    const ModelTraits* model_;
    bool traceIo_;
    int64_t tickNs_;
    int64_t stallNs_;            // 0: the module's clock never pauses
    int64_t pausedNs_ = 0;       // total time the module's clock stood still
    uint64_t stalls_ = 0;
    int64_t lastAdvance_ = 0;    // module time of the last Advance
    std::mutex mu_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};  // the library is closing the data handle
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    SlotLock lock_;
    std::string statePath_;
    int64_t openNs_ = 0;
    bool unplugged_ = false;

    // Flash-backed state.
    StoredState state_;

    // Plain registers.
    WORD ttlOut_ = 0;
    bool ttlEnabled_ = false;
    bool flashWrite_ = false;
    bool sleep_ = false;
    ADC_PARS adcPars_{};
    DAC_PARS dacPars_{};
    DacParamBlock dacBlock_{};

    // ADC engine.
    bool adcRunning_ = false;
    int64_t adcStart_ = 0;
    uint64_t adcRateHz_ = 100000;
    uint64_t adcIndex_ = 0;              // samples produced since START_ADC (lost ones included)
    std::vector<int16_t> adcFifo_;
    size_t adcDepth_ = 0;                // samples the FIFO takes: whole frames of the channel list
    size_t adcHead_ = 0, adcCount_ = 0;
    uint64_t adcOverruns_ = 0;
    bool adcLoopback_ = false;           // an input in the channel list follows the DAC

    // DAC engine.
    bool dacRunning_ = false;            // START_DAC given, not stopped
    bool dacClocking_ = false;           // output clock started (pre-fill reached)
    int64_t dacClockStart_ = 0;
    uint32_t dacRateHz_ = 0;
    uint64_t dacSlots_ = 0;              // frame periods since the clock started
    std::vector<uint32_t> dacFifo_;
    size_t dacHead_ = 0, dacCount_ = 0;
    std::vector<uint32_t> cyclic_;       // cyclic mode: the repeating period
    size_t cyclicFill_ = 0;
    uint64_t cyclicPos_ = 0;
    int16_t dacOut_[2] = {0, 0};
    uint64_t dacFrames_ = 0;             // frames output since START_DAC
    uint64_t dacUnderruns_ = 0;

    // Data-handle requests, each direction in submission order.
    std::deque<Request> reads_, writes_;
    uint64_t readSubmits_ = 0, writeSubmits_ = 0, cancels_ = 0;

    // DAC capture and TTL log, written by their own writers (never under this lock).
    std::unique_ptr<DiagFile> wav_;
    std::vector<int16_t> wavBuffer_;
    int64_t wavHeaderAt_ = 0;
    std::unique_ptr<DiagFile> ttlLog_;
};

// Sets `err` and returns false, for `return Fail(...)` and `ok = Fail(...)`.
bool Fail(Error& err, DWORD code, const std::string& text);

}  // namespace m24sim
