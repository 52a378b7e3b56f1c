#include "module.h"

#include "library.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace m24sim {
namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kIdleTickNs = 2000000;  // engine wake-up period with nothing running or pending
constexpr int64_t kWavHeaderEveryNs = 250000000;
constexpr DWORD kErrorFileCorrupt = 1392;  // "The file or directory is corrupted and unreadable"

thread_local IoRequest* t_request = nullptr;  // the IoRequest behind the ReadFile/WriteFile in progress

const ModelTraits kModels[] = {
    {"M610", "M24-610", 500.0, 1},
    {"M840", "M24-840", 1000.0, 1},
};

// Samples owed after `elapsed` ns at `rate` per second, exactly. Whole seconds and the
// rest are taken apart so that no product overflows 64 bits (rates stay far below 1e9),
// also where there is no 128-bit integer (32-bit builds).
uint64_t Owed(int64_t elapsed, uint64_t rate) {
    if (elapsed <= 0) return 0;
    uint64_t ns = static_cast<uint64_t>(elapsed), perSec = static_cast<uint64_t>(kNsPerSec);
    return ns / perSec * rate + ns % perSec * rate / perSec;
}

// The instant (ns after the start) at which sample `index` becomes due: the ceiling of
// (index + 1) * 1e9 / rate, again without a 64-bit overflow.
int64_t DueAt(uint64_t index, uint64_t rate) {
    uint64_t n = index + 1, perSec = static_cast<uint64_t>(kNsPerSec);
    return static_cast<int64_t>(n / rate * perSec + (n % rate * perSec + rate - 1) / rate);
}

int16_t Clamp16(double v) {
    if (!(v == v)) return 0;
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void PutLE(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

struct Area {
    WORD start;
    WORD size;
    bool read;
    bool write;
    const char* name;
};

const Area kAreas[] = {
    {ModuleMemory::DacParamBlock, 16, true, true, "DAC parameter block"},
    {ModuleMemory::SleepByte, 1, false, true, "sleep switch"},
    {ModuleMemory::FlashArea, ModuleMemory::FlashAreaSize, true, true, "user flash"},
    {ModuleMemory::DacPresent, 1, true, false, "DAC-present byte"},
    {ModuleMemory::FirmwareVersionBlock, ModuleMemory::FirmwareVersionBlockSize, true, false, "firmware version block"},
    {ModuleMemory::StatisticsBlock, sizeof(StatisticsBlock), true, false, "statistics block"},
    {ModuleMemory::DescriptorArea, ModuleMemory::DescriptorAreaSize, true, false, "descriptor area"},
};

const Area* FindArea(WORD count, WORD address) {
    for (const Area& a : kAreas) {
        if (address >= a.start && static_cast<uint32_t>(address) + count <= static_cast<uint32_t>(a.start) + a.size) return &a;
    }
    return nullptr;
}

}  // namespace

bool Fail(Error& err, DWORD code, const std::string& text) {
    err.code = code;
    err.text = text;
    return false;
}

const ModelTraits* FindModel(const std::string& model) {
    for (const ModelTraits& m : kModels) {
        if (model == m.name) return &m;
    }
    return nullptr;
}

Module::Module(ModuleSpec& setup, Config& config, const ModelTraits& model)
    : spec_(setup), config_(&config), model_(&model), traceIo_(config.traceIo),
      tickNs_(static_cast<int64_t>(config.engineTickUs) * 1000),
      stallNs_(static_cast<int64_t>(config.engineStallUs) * 1000) {
    state_.descriptor = setup.descriptor;
    state_.userFlash = setup.userFlash;

    std::strncpy(state_.description.DeviceName, model.deviceName, sizeof state_.description.DeviceName - 1);
    std::strncpy(state_.description.SerialNumber, setup.serial.c_str(), sizeof state_.description.SerialNumber - 1);
    state_.description.Revision = setup.revision;
    state_.description.ClockKHz = setup.clockKHz;
    std::strncpy(state_.description.FirmwareVersion, setup.firmwareText.c_str(), sizeof state_.description.FirmwareVersion - 1);
    for (size_t i = 0; i < 128; i++) {
        state_.description.AdcOffsetCalibration[i] = setup.adcOffset[i];
        state_.description.AdcScaleCalibration[i] = setup.adcScale[i];
        state_.description.DacOffsetCalibration[i] = setup.dacOffset[i];
        state_.description.DacScaleCalibration[i] = setup.dacScale[i];
    }
    state_.description.DacInstalled = setup.dac ? 1 : 0;

    adcPars_.ChannelCount = 1;
    adcPars_.AdcRate = 100.0;
    dacPars_.DacRate = 100.0;
    dacBlock_.RateDivider = 1;
    dacBlock_.Flags = DacFlagAlwaysSet;
    dacBlock_.BlockFrames = 1024;
    adcFifo_.assign(setup.adcFifoSamples, 0);
    dacFifo_.assign(setup.dacFifoFrames, 0);
}

int64_t Module::WallNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Module> Module::Open(ModuleSpec& setup, Config& config, Error& err) {
    const ModelTraits* model = FindModel(setup.model);
    if (model == nullptr) {
        Fail(err, ERROR_NOT_SUPPORTED, "Unsupported model " + setup.model);
        return nullptr;
    }
    // Every refusal from here on is also told on standard error, where a program that only
    // says "not found" leaves the user without the reason.
    auto refuse = [&](DWORD code, const std::string& text, const std::string& told) {
        Fail(err, code, text);
        std::fprintf(stderr, "m24sim: %s\n", told.c_str());
        return nullptr;
    };
    std::unique_ptr<Module> m(new Module(setup, config, *model));
    std::string slot = std::to_string(setup.slot), why;
    std::string dir = StateDir(why);
    if (dir.empty()) return refuse(ERROR_PATH_NOT_FOUND, why, why + "; slot " + slot + " not opened");
    char name[64];
    std::snprintf(name, sizeof name, "/slot%03d.lock", setup.slot);
    std::string lockPath = dir + name;
    switch (m->lock_.Take(lockPath, why)) {
        case SlotLock::Result::Taken:
            break;
        case SlotLock::Result::Held:
            return refuse(ERROR_SHARING_VIOLATION,
                          "Module in slot " + slot + " is already open in another process (" + why + ", " + lockPath + ")",
                          "slot " + slot + " (S/N " + setup.serial + ") not opened: the module is open in " + why +
                              " (lock " + lockPath + ")");
        case SlotLock::Result::Failed:
            return refuse(ERROR_ACCESS_DENIED, why, why + "; slot " + slot + " not opened");
    }
    RemoveLeftovers(dir);
    std::string serial;
    for (char c : setup.serial) serial += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::snprintf(name, sizeof name, "/slot%03d-", setup.slot);
    m->statePath_ = dir + name + serial + ".state";
    if (setup.resetState) {
        // Asked for: the configured values replace whatever was stored.
        if (!m->Store(err)) return nullptr;
    } else if (ReadStateFile(m->statePath_, m->state_, why) == StateRead::Unreadable) {
        // Never replaced with defaults: the file stays as it is until the user decides.
        return refuse(kErrorFileCorrupt, "Module state file " + why,
                      why + "; slot " + slot + " not opened and the file left untouched. To recover, repair the file, "
                            "or move it away (or set reset_state = true) to start from the configured values");
    }

    if (!setup.captureDac.empty()) {
        m->wav_ = std::fopen(setup.captureDac.c_str(), "wb");
        if (m->wav_ == nullptr) {
            std::string text = "Cannot create DAC capture file " + setup.captureDac + ": " + std::strerror(errno);
            return refuse(ERROR_PATH_NOT_FOUND, text, text + "; slot " + slot + " not opened");
        }
        m->WriteWavHeader();
    }
    if (!setup.ttlLog.empty()) {
        m->ttlLog_ = std::fopen(setup.ttlLog.c_str(), "w");
        if (m->ttlLog_ == nullptr) {
            std::string text = "Cannot create TTL log " + setup.ttlLog + ": " + std::strerror(errno);
            return refuse(ERROR_PATH_NOT_FOUND, text, text + "; slot " + slot + " not opened");
        }
    }
    m->handle_ = m24win::CreateDeviceHandle(m.get());
    if (m->handle_ == INVALID_HANDLE_VALUE) {
        Fail(err, ERROR_GEN_FAILURE, "Cannot create the data handle");
        return nullptr;
    }
    m->openNs_ = m->Now();
    m->wavHeaderAt_ = m->openNs_;
    m->thread_ = std::thread([p = m.get()] { p->EngineLoop(); });
    return m;
}

Module::~Module() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Closing the handle cancels (completes) every request still held.
    closing_ = true;
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    {
        Lock lock(mu_);
        if (wav_ != nullptr) {
            FlushWav(false);
            WriteWavHeader();
            std::fclose(wav_);
            wav_ = nullptr;
        }
        if (ttlLog_ != nullptr) std::fclose(ttlLog_);
        ttlLog_ = nullptr;
    }
}

void Module::EngineLoop() {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    int64_t tick = tickNs_;
    while (!stop_.load(std::memory_order_relaxed)) {
        next += std::chrono::nanoseconds(tick);
        auto now = clock::now();
        if (next < now - std::chrono::milliseconds(20)) next = now;  // far behind: Advance catches up
        std::this_thread::sleep_until(next);
        Lock lock(mu_);
        if (stop_.load(std::memory_order_relaxed) || Exiting()) break;
        int64_t paused = pausedNs_;
        Advance();
        if (pausedNs_ != paused) next = clock::now();  // the clock paused: no catching up
        bool busy = Busy();
        tick = busy ? tickNs_ : std::max(tickNs_, kIdleTickNs);
    }
}

// The module's clock, which keeps wall time except across host stalls. A real module's engines
// never wait for a host CPU; the engine thread does. When the host holds it off (a descheduled
// virtual CPU, say) so that nothing advanced a streaming module for longer than a tick plus
// `engine_stall_us`, the clock stands still for the excess: both engines, the FIFOs and every
// deadline resume where they were, as if the whole module had paused, and the program is not
// blamed for data the module never delivered. A late program alone is not excused: while the
// engine keeps time, its clock runs and a program that falls behind still underruns.
int64_t Module::Clock() {
    if (stallNs_ > 0 && Busy()) {
        int64_t excess = Now() - lastAdvance_ - tickNs_ - stallNs_;
        if (excess > 0) {
            pausedNs_ += excess;
            stalls_++;
        }
    }
    return Now();
}

bool Module::Unplugged() {
    Lock lock(mu_);
    Advance();
    return unplugged_;
}

bool Module::CheckOpen(Error& err) {
    Advance();
    if (unplugged_) return Fail(err, ERROR_DEVICE_NOT_CONNECTED, "The module has been disconnected");
    return true;
}

// ---- Engines ---------------------------------------------------------------------------

void Module::Advance() {
    int64_t now = Clock();
    lastAdvance_ = now;
    if (unplugged_) return;
    if (spec_.stream.unplugAfterMs >= 0 && now - openNs_ >= spec_.stream.unplugAfterMs * 1000000) {
        Unplug();
        return;
    }
    AbsorbWrites();
    if (dacRunning_ && !dacClocking_) {
        // The output clock starts once the module's output block is filled.
        bool cyclic = (dacBlock_.Flags & DacFlagCyclic) != 0;
        size_t threshold = dacBlock_.BlockFrames;
        if (dacBlock_.FrameCount != 0 && dacBlock_.FrameCount < threshold) threshold = dacBlock_.FrameCount;
        if (!cyclic) threshold = std::min(threshold, dacFifo_.size());
        size_t held = cyclic ? cyclicFill_ : dacCount_;
        if (held >= threshold) {
            dacClocking_ = true;
            dacClockStart_ = now;
            dacSlots_ = 0;
        }
    }
    if (adcRunning_) {
        uint64_t owed = Owed(now - adcStart_, adcRateHz_);
        if (adcLoopback_) {
            // An input follows the DAC: interleave both engines in time order.
            while (adcIndex_ < owed) {
                AdvanceDac(adcStart_ + DueAt(adcIndex_, adcRateHz_));
                ProduceAdcSample();
            }
        } else {
            AdvanceDac(now);
            while (adcIndex_ < owed) ProduceAdcSample();
        }
    }
    AdvanceDac(now);
    DrainReads();
    AbsorbWrites();
    CheckTimeouts(now);
    if (wav_ != nullptr) {
        bool header = now - wavHeaderAt_ >= kWavHeaderEveryNs;
        if (header) wavHeaderAt_ = now;
        FlushWav(header);
    }
}

void Module::AdvanceDac(int64_t upTo) {
    if (!dacClocking_) return;
    uint64_t owed = Owed(upTo - dacClockStart_, dacRateHz_);
    while (dacClocking_ && dacSlots_ < owed) DacSlot();
}

void Module::DacSlot() {
    uint32_t frame = 0;
    bool have = false;
    if (dacSlots_ < spec_.stream.dacUnderruns) {
        // Injected: the first periods after the clock starts find no frame.
    } else if ((dacBlock_.Flags & DacFlagCyclic) != 0) {
        size_t period = dacBlock_.BlockFrames;
        if (period > 0 && (cyclicPos_ < cyclicFill_ || cyclicFill_ == period)) {
            frame = cyclic_[cyclicPos_ % period];
            cyclicPos_++;
            have = true;
        }
    } else {
        if (dacCount_ == 0) AbsorbWrites();
        if (dacCount_ > 0) {
            frame = dacFifo_[dacHead_];
            dacHead_ = (dacHead_ + 1) % dacFifo_.size();
            dacCount_--;
            have = true;
        }
    }
    if (have) {
        dacOut_[0] = static_cast<int16_t>(frame & 0xFFFF);
        dacOut_[1] = static_cast<int16_t>(frame >> 16);
        dacFrames_++;
    } else {
        dacUnderruns_++;  // the output holds the last frame
    }
    if (wav_ != nullptr) {
        wavBuffer_.push_back(dacOut_[0]);
        wavBuffer_.push_back(dacOut_[1]);
    }
    dacSlots_++;
    if (dacBlock_.FrameCount != 0 && dacFrames_ >= dacBlock_.FrameCount) StopDacOutput();
}

void Module::StopDacOutput() {
    dacRunning_ = false;
    dacClocking_ = false;
    dacOut_[0] = dacBlock_.ZeroCode0;
    dacOut_[1] = dacBlock_.ZeroCode1;
    dacHead_ = dacCount_ = 0;
    cyclicFill_ = 0;
}

int16_t Module::InputValue(int input, uint64_t index, uint64_t scan) const {
    const InputSpec& in = spec_.inputs[static_cast<size_t>(input)];
    double t = static_cast<double>(index) / static_cast<double>(adcRateHz_);
    switch (in.kind) {
        case InputSpec::Kind::Sine: {
            double cycles = in.frequency * t;
            cycles -= std::floor(cycles);
            return Clamp16(in.offset + in.amplitude * std::sin(2.0 * M_PI * cycles + in.phase * M_PI / 180.0));
        }
        case InputSpec::Kind::Square: {
            bool high;
            if (in.periodSamples != 0) {
                high = static_cast<double>(scan % in.periodSamples) < in.duty * in.periodSamples;
            } else {
                double cycles = in.frequency * t;
                high = cycles - std::floor(cycles) < in.duty;
            }
            return static_cast<int16_t>(high ? in.high : in.low);
        }
        case InputSpec::Kind::Dc:
            return static_cast<int16_t>(in.code);
        case InputSpec::Kind::Counter: {
            int64_t v = static_cast<int64_t>(in.start) + static_cast<int64_t>(in.step) * static_cast<int64_t>(scan % 65536);
            return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFF));
        }
        case InputSpec::Kind::Noise: {
            uint64_t r = SplitMix(in.seed * 0x100000001B3ull ^ (static_cast<uint64_t>(input) << 56) ^ index);
            double u = static_cast<double>(r >> 11) / 9007199254740992.0;  // [0, 1)
            return Clamp16(in.offset + in.amplitude * (2.0 * u - 1.0));
        }
        case InputSpec::Kind::Loopback:
            return Clamp16(dacOut_[in.dacChannel] * in.gain);
    }
    return 0;
}

void Module::ProduceAdcSample() {
    uint16_t count = adcPars_.ChannelCount;
    int input = adcPars_.ChannelList[adcIndex_ % count] & 0x1F;
    int16_t v = InputValue(input, adcIndex_, adcIndex_ / count);
    if (adcCount_ == adcFifo_.size()) DrainReads();
    if (adcCount_ == adcFifo_.size()) {
        adcOverruns_++;  // FIFO full and nobody reading: the sample is lost
    } else {
        adcFifo_[(adcHead_ + adcCount_) % adcFifo_.size()] = v;
        adcCount_++;
    }
    adcIndex_++;
}

void Module::Complete(Request& r, DWORD error) {
    if (r.io != nullptr) r.io->SamplesDone = r.done / 2;
    m24win::CompleteDeviceRequest(r.ov, error, r.done);
}

void Module::DrainReads() {
    while (!reads_.empty()) {
        Request& r = reads_.front();
        if (r.failError != 0) {
            Complete(r, r.failError);
            reads_.pop_front();
            continue;
        }
        if (r.stalled) break;
        size_t want = (r.length - r.done) / 2;
        size_t n = std::min(want, adcCount_);
        size_t cap = adcFifo_.size();
        while (n > 0) {
            size_t chunk = std::min(n, cap - adcHead_);
            std::memcpy(r.buffer + r.done, &adcFifo_[adcHead_], chunk * 2);
            r.done += static_cast<DWORD>(chunk * 2);
            adcHead_ = (adcHead_ + chunk) % cap;
            adcCount_ -= chunk;
            n -= chunk;
        }
        if (r.done < r.length) break;
        Complete(r, ERROR_SUCCESS);
        reads_.pop_front();
    }
}

void Module::AbsorbWrites() {
    while (!writes_.empty()) {
        Request& w = writes_.front();
        if (w.failError != 0) {
            Complete(w, w.failError);
            writes_.pop_front();
            continue;
        }
        if (w.stalled) break;
        size_t total = w.length / 4;
        size_t doneFrames = w.done / 4;
        if ((dacBlock_.Flags & DacFlagCyclic) != 0) {
            size_t period = dacBlock_.BlockFrames;
            if (cyclic_.size() != period) cyclic_.assign(period, 0);
            while (doneFrames < total && cyclicFill_ < period) {
                std::memcpy(&cyclic_[cyclicFill_++], w.buffer + doneFrames * 4, 4);
                doneFrames++;
            }
            doneFrames = total;  // beyond the period: accepted and ignored
        } else {
            size_t cap = dacFifo_.size();
            while (doneFrames < total && dacCount_ < cap) {
                std::memcpy(&dacFifo_[(dacHead_ + dacCount_) % cap], w.buffer + doneFrames * 4, 4);
                dacCount_++;
                doneFrames++;
            }
        }
        w.done = static_cast<DWORD>(doneFrames * 4);
        if (doneFrames < total) break;
        Complete(w, ERROR_SUCCESS);
        writes_.pop_front();
    }
}

void Module::CheckTimeouts(int64_t now) {
    for (std::deque<Request>* q : {&reads_, &writes_}) {
        for (size_t i = 0; i < q->size();) {
            Request& r = (*q)[i];
            if (r.deadline != 0 && now >= r.deadline) {
                Complete(r, ERROR_SEM_TIMEOUT);
                q->erase(q->begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                i++;
            }
        }
    }
}

void Module::Unplug() {
    unplugged_ = true;
    for (Request& r : reads_) Complete(r, ERROR_DEVICE_NOT_CONNECTED);
    for (Request& r : writes_) Complete(r, ERROR_DEVICE_NOT_CONNECTED);
    reads_.clear();
    writes_.clear();
    adcRunning_ = false;
    dacRunning_ = false;
    dacClocking_ = false;
}

// ---- Data handle -----------------------------------------------------------------------

DWORD Module::Submit(const m24win::DeviceRequest& request) {
    Lock lock(mu_);
    IoRequest* io = t_request;
    DWORD result = ERROR_SUCCESS;
    Request r;
    r.ov = request.overlapped;
    r.buffer = static_cast<uint8_t*>(request.buffer);
    r.length = request.length;
    r.io = io;
    const StreamFaults& f = spec_.stream;
    Advance();
    if (io != nullptr && io->TimeoutMs != 0) r.deadline = Now() + static_cast<int64_t>(io->TimeoutMs) * 1000000;
    uint64_t n = request.write ? ++writeSubmits_ : ++readSubmits_;
    if (unplugged_) {
        result = ERROR_DEVICE_NOT_CONNECTED;
    } else if (request.write) {
        if ((f.writeSubmitErrorFrom != 0 && n >= f.writeSubmitErrorFrom) || n == f.writeSubmitErrorAt)
            result = f.submitError;
        else if (!spec_.dac) result = ERROR_NOT_SUPPORTED;
        else if (request.length % 4 != 0) result = ERROR_INVALID_PARAMETER;  // whole frames only
        if ((f.writeErrorFrom != 0 && n >= f.writeErrorFrom) || n == f.writeErrorAt) r.failError = f.writeError;
        if (f.writeStallFrom != 0 && n >= f.writeStallFrom) r.stalled = true;
        if (result == ERROR_SUCCESS) {
            writes_.push_back(r);
            AbsorbWrites();  // taken at once when the FIFO has room
        }
    } else {
        if ((f.readSubmitErrorFrom != 0 && n >= f.readSubmitErrorFrom) || n == f.readSubmitErrorAt)
            result = f.submitError;
        else if (request.length % 2 != 0) result = ERROR_INVALID_PARAMETER;  // whole samples only
        if ((f.readErrorFrom != 0 && n >= f.readErrorFrom) || n == f.readErrorAt) r.failError = f.readError;
        if (f.readStallFrom != 0 && n >= f.readStallFrom) r.stalled = true;
        if (f.readShort != 0 && n == f.readShort) r.length = std::min<DWORD>(r.length, f.readShortBytes & ~1u);
        if (result == ERROR_SUCCESS) {
            reads_.push_back(r);
            DrainReads();  // served at once from what the FIFO holds
        }
    }
    if (traceIo_) {
        Trace("%s(bytes=%lu) = %s%lu", request.write ? "WriteFile" : "ReadFile",
              static_cast<unsigned long>(request.length), result == ERROR_SUCCESS ? "pending " : "error ",
              static_cast<unsigned long>(result == ERROR_SUCCESS ? n : result));
    }
    return result;
}

DWORD Module::CancelAll() {
    Lock lock(mu_);
    // An injected cancel failure still cancels: the requests end either way, only the
    // caller is told that the cancel failed.
    DWORD result = ERROR_SUCCESS;
    const StreamFaults& f = spec_.stream;
    if (!closing_ && ++cancels_ >= f.cancelErrorFrom && f.cancelErrorFrom != 0) result = f.cancelError;
    size_t held = reads_.size() + writes_.size();
    for (Request& r : reads_) Complete(r, ERROR_OPERATION_ABORTED);
    for (Request& r : writes_) Complete(r, ERROR_OPERATION_ABORTED);
    reads_.clear();
    writes_.clear();
    if (traceIo_ && !closing_) Trace("CancelIo() = %lu", static_cast<unsigned long>(held));
    return result;
}

bool Module::QueueRequest(IoRequest* request, bool write, Error& err) {
    {
        Lock lock(mu_);
        if (!CheckOpen(err)) return false;
    }
    if (request == nullptr || request->Overlapped == nullptr || (request->Buffer == nullptr && request->SampleCount != 0)) {
        return Fail(err, ERROR_INVALID_PARAMETER, "Invalid I/O request (null buffer or OVERLAPPED)");
    }
    request->SamplesDone = 0;
    t_request = request;
    DWORD bytes = request->SampleCount * 2;
    BOOL ok = write ? WriteFile(handle_, request->Buffer, bytes, nullptr, request->Overlapped)
                    : ReadFile(handle_, request->Buffer, bytes, nullptr, request->Overlapped);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    t_request = nullptr;
    if (ok || e == ERROR_IO_PENDING) return true;
    return Fail(err, e, std::string(write ? "WriteData" : "ReadData") + " refused by the module (error " + std::to_string(e) + ")");
}

// ---- Registers, memory, flash ----------------------------------------------------------

bool Module::Description(MODULE_DESCRIPTION* d, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(d, &state_.description, sizeof state_.description);
    return true;
}

bool Module::StoreDescription(const MODULE_DESCRIPTION* d, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    MODULE_DESCRIPTION before = state_.description;
    std::memcpy(&state_.description, d, sizeof state_.description);
    if (!Store(err)) {
        state_.description = before;
        return false;
    }
    return true;
}

bool Module::ReadMemory(BYTE* buffer, WORD count, WORD address, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    char where[96];
    std::snprintf(where, sizeof where, "%u bytes at 0x%04X", static_cast<unsigned>(count), static_cast<unsigned>(address));
    const Area* a = count == 0 ? nullptr : FindArea(count, address);
    if (a == nullptr) return Fail(err, ERROR_NOACCESS, std::string("Module memory read of ") + where + ": not a mapped area");
    if (!a->read) return Fail(err, ERROR_ACCESS_DENIED, std::string("Module memory read of ") + where + ": the " + a->name + " is write-only");
    size_t off = address - a->start;
    uint8_t image[ModuleMemory::FlashAreaSize] = {};
    switch (a->start) {
        case ModuleMemory::DacParamBlock:
            std::memcpy(image, &dacBlock_, sizeof dacBlock_);
            break;
        case ModuleMemory::FlashArea:
            std::memcpy(image, state_.userFlash.data(), state_.userFlash.size());
            break;
        case ModuleMemory::DacPresent:
            image[0] = spec_.dac ? 1 : 0;
            break;
        case ModuleMemory::FirmwareVersionBlock:
            image[0] = static_cast<uint8_t>(spec_.firmwareMinor);
            image[1] = static_cast<uint8_t>(spec_.firmwareMajor);
            break;
        case ModuleMemory::StatisticsBlock: {
            StatisticsBlock s{};
            s.Status = dacRunning_ ? StatusDacRunning : 0;
            s.AdcOverruns = static_cast<uint32_t>(adcOverruns_);
            s.DacUnderruns = static_cast<uint32_t>(dacUnderruns_);
            s.AdcSamples = static_cast<uint32_t>(adcIndex_);
            s.DacSamples = static_cast<uint32_t>(dacFrames_);
            std::memcpy(image, &s, sizeof s);
            break;
        }
        case ModuleMemory::DescriptorArea:
            std::memcpy(image, state_.descriptor.data(), state_.descriptor.size());
            break;
        default:
            break;
    }
    std::memcpy(buffer, image + off, count);
    return true;
}

bool Module::WriteMemory(const BYTE* buffer, WORD count, WORD address, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    char where[96];
    std::snprintf(where, sizeof where, "%u bytes at 0x%04X", static_cast<unsigned>(count), static_cast<unsigned>(address));
    const Area* a = count == 0 ? nullptr : FindArea(count, address);
    if (a == nullptr) return Fail(err, ERROR_NOACCESS, std::string("Module memory write of ") + where + ": not a mapped area");
    if (!a->write) return Fail(err, ERROR_ACCESS_DENIED, std::string("Module memory write of ") + where + ": the " + a->name + " is read-only");
    size_t off = address - a->start;
    switch (a->start) {
        case ModuleMemory::DacParamBlock:
            std::memcpy(reinterpret_cast<uint8_t*>(&dacBlock_) + off, buffer, count);
            if (!dacRunning_) {
                // A new configuration starts from an empty FIFO.
                dacHead_ = dacCount_ = 0;
                cyclicFill_ = 0;
            }
            break;
        case ModuleMemory::SleepByte:
            sleep_ = buffer[0] == 1;
            break;
        case ModuleMemory::FlashArea:
            if (!flashWrite_) {
                return Fail(err, ERROR_ACCESS_DENIED, std::string("Module memory write of ") + where +
                                                          ": the user flash is write-protected (ENABLE_FLASH_WRITE is off)");
            }
            return StoreFlash(off, buffer, count, err);
        default:
            break;
    }
    return true;
}

bool Module::EnableFlashWrite(bool on, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    flashWrite_ = on;
    return true;
}

bool Module::ReadUserFlash(BYTE* buffer, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(buffer, state_.userFlash.data(), state_.userFlash.size());
    return true;
}

bool Module::WriteUserFlash(const BYTE* buffer, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!flashWrite_) return Fail(err, ERROR_ACCESS_DENIED, "The user flash is write-protected (ENABLE_FLASH_WRITE is off)");
    return StoreFlash(0, buffer, state_.userFlash.size(), err);
}

bool Module::StoreFlash(size_t offset, const BYTE* bytes, size_t count, Error& err) {
    std::vector<uint8_t> before = state_.userFlash;
    std::memcpy(state_.userFlash.data() + offset, bytes, count);
    if (!Store(err)) {
        state_.userFlash = before;
        return false;
    }
    return true;
}

void Module::LogTtl() {
    if (ttlLog_ == nullptr) return;
    std::fprintf(ttlLog_, "%llu %04X %d\n", static_cast<unsigned long long>(adcIndex_), static_cast<unsigned>(ttlOut_),
                 ttlEnabled_ ? 1 : 0);
    std::fflush(ttlLog_);
}

bool Module::EnableTtlOut(bool on, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (ttlEnabled_ != on) {
        ttlEnabled_ = on;
        LogTtl();
    }
    return true;
}

bool Module::TtlOut(WORD value, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (ttlOut_ != value) {
        ttlOut_ = value;
        LogTtl();
    }
    return true;
}

bool Module::TtlIn(WORD* value, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    *value = spec_.ttlLoopback ? (ttlEnabled_ ? ttlOut_ : 0) : spec_.ttlValue;
    return true;
}

bool Module::DacSample(int channel, int16_t code, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    if (channel < 0 || channel > 1) return Fail(err, ERROR_INVALID_PARAMETER, "DAC channel " + std::to_string(channel) + " does not exist (0 or 1)");
    dacOut_[channel] = code;
    return true;
}

bool Module::DacSamples(int16_t code0, int16_t code1, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    dacOut_[0] = code0;
    dacOut_[1] = code1;
    return true;
}

bool Module::GetAdcPars(ADC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(pars, &adcPars_, sizeof adcPars_);
    return true;
}

bool Module::SetAdcPars(ADC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (adcRunning_) return Fail(err, ERROR_NOT_READY, "ADC parameters cannot change while the ADC runs (STOP_ADC first)");
    if (pars->ChannelCount < 1 || pars->ChannelCount > 128) {
        return Fail(err, ERROR_INVALID_PARAMETER, "ChannelCount " + std::to_string(pars->ChannelCount) + " out of range 1..128");
    }
    double rate = pars->AdcRate;
    if (!(rate > 0.0) || rate > model_->maxAdcRateKHz) {
        char text[128];
        std::snprintf(text, sizeof text, "AdcRate %g kHz out of range (above 0, at most %g kHz)", rate, model_->maxAdcRateKHz);
        return Fail(err, ERROR_INVALID_PARAMETER, text);
    }
    uint64_t hz = static_cast<uint64_t>(std::llround(rate * 1000.0));
    if (hz == 0) hz = 1;
    std::memcpy(&adcPars_, pars, sizeof adcPars_);
    adcPars_.AdcRate = static_cast<double>(hz) / 1000.0;  // the rate the converter really runs at
    adcRateHz_ = hz;
    std::memcpy(pars, &adcPars_, sizeof adcPars_);
    return true;
}

bool Module::GetDacPars(DAC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(pars, &dacPars_, sizeof dacPars_);
    return true;
}

bool Module::SetDacPars(DAC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    double rate = pars->DacRate;
    if (!(rate > 0.0) || rate > DacBaseRate / 1000.0) {
        char text[128];
        std::snprintf(text, sizeof text, "DacRate %g kHz out of range (above 0, at most %g kHz)", rate, DacBaseRate / 1000.0);
        return Fail(err, ERROR_INVALID_PARAMETER, text);
    }
    double divider = std::round(DacBaseRate / 1000.0 / rate) - 1.0;
    divider = std::min(std::max(divider, 0.0), 65535.0);
    std::memcpy(&dacPars_, pars, sizeof dacPars_);
    dacPars_.DacRate = DacBaseRate / 1000.0 / (divider + 1.0);
    std::memcpy(pars, &dacPars_, sizeof dacPars_);
    return true;
}

bool Module::StartAdc(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    adcRunning_ = true;
    adcStart_ = Now();
    adcIndex_ = 0;
    adcHead_ = adcCount_ = 0;
    adcOverruns_ = 0;
    adcLoopback_ = false;
    for (uint16_t i = 0; i < adcPars_.ChannelCount; i++) {
        adcLoopback_ = adcLoopback_ || spec_.inputs[adcPars_.ChannelList[i] & 0x1F].kind == InputSpec::Kind::Loopback;
    }
    return true;
}

bool Module::StopAdc(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    adcRunning_ = false;  // samples already in the FIFO still go to pending reads
    return true;
}

bool Module::StartDac(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    dacRunning_ = true;
    dacClocking_ = false;
    dacSlots_ = 0;
    dacFrames_ = 0;
    dacUnderruns_ = 0;
    cyclicPos_ = 0;
    dacRateHz_ = DacRateHz();
    if (wav_ != nullptr) WriteWavHeader();
    Advance();  // starts the clock at once when the FIFO is already filled
    return true;
}

bool Module::StopDac(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (dacRunning_) {
        StopDacOutput();
    } else {
        dacHead_ = dacCount_ = 0;
        cyclicFill_ = 0;
    }
    return true;
}

// ---- Persistence, capture, report ------------------------------------------------------

bool Module::Store(Error& err) {
    std::string why;
    Error injected;
    if (Injected(config_, &spec_, "StoreState", false, 0, false, 0, injected)) {
        why = injected.text;
    } else if (WriteFileAtomic(statePath_, StateText(state_), &why)) {
        return true;
    }
    std::string text = "Cannot store the module state in " + statePath_ + ": " + why;
    std::fprintf(stderr, "m24sim: %s; the change was not made\n", text.c_str());
    return Fail(err, injected.code != 0 ? injected.code : ERROR_WRITE_FAULT, text);
}

void Module::WriteWavHeader() {
    uint32_t rate = dacRateHz_ != 0 ? dacRateHz_ : DacRateHz();
    uint64_t bytes64 = wavFrames_ * 4;
    uint32_t bytes = bytes64 > 0xFFFFFFF0ull - 36 ? 0xFFFFFFF0u - 36 : static_cast<uint32_t>(bytes64);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    PutLE(h, 36 + bytes, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLE(h, 16, 4);
    PutLE(h, 1, 2);         // PCM
    PutLE(h, 2, 2);         // two channels
    PutLE(h, rate, 4);
    PutLE(h, rate * 4, 4);  // bytes per second
    PutLE(h, 4, 2);         // block align
    PutLE(h, 16, 2);        // bits per sample
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    PutLE(h, bytes, 4);
    long pos = std::ftell(wav_);
    std::fseek(wav_, 0, SEEK_SET);
    std::fwrite(h.data(), 1, h.size(), wav_);
    if (pos > 44) std::fseek(wav_, pos, SEEK_SET);
    std::fflush(wav_);
}

void Module::FlushWav(bool header) {
    if (wav_ == nullptr) return;
    if (!wavBuffer_.empty()) {
        std::fwrite(wavBuffer_.data(), sizeof(int16_t), wavBuffer_.size(), wav_);
        wavFrames_ += wavBuffer_.size() / 2;
        wavBuffer_.clear();
        if (header) WriteWavHeader();
    }
}

void Module::ExitFlush() {
    // The engine thread stops at its next wake-up (Exiting() is set); it is detached rather
    // than joined, so that exit never waits on a thread stuck behind a lock.
    stop_ = true;
    if (thread_.joinable()) thread_.detach();
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (!TryLockFor(lock, 200)) return;
    if (wav_ != nullptr) {
        Advance();
        FlushWav(false);
        WriteWavHeader();
    }
}

std::string Module::Report(bool atExit) {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (atExit) {
        TryLockFor(lock, 200);  // at exit, rather a slightly stale report than a hang
    } else {
        lock.lock();
        Advance();
    }
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "slot=%d\nunplugged=%d\ndac_output0=%d\ndac_output1=%d\ndac_running=%d\ndac_frames=%llu\n"
                  "dac_underruns=%llu\nadc_running=%d\nadc_samples=%llu\nadc_overruns=%llu\nttl_out=%u\n"
                  "ttl_enabled=%d\nflash_write_enabled=%d\nsleep=%d\ndac_rate_divider=%u\ndac_mode=%u\n"
                  "dac_flags=%u\ndac_frame_count=%u\ndac_block_frames=%u\ndac_zero_code0=%d\ndac_zero_code1=%d\n"
                  "pending_requests=%zu\nadc_clock_output=%u\nengine_stalls=%llu\nengine_stalled_us=%lld\n",
                  spec_.slot, unplugged_ ? 1 : 0, dacOut_[0], dacOut_[1], dacRunning_ ? 1 : 0,
                  static_cast<unsigned long long>(dacFrames_), static_cast<unsigned long long>(dacUnderruns_),
                  adcRunning_ ? 1 : 0, static_cast<unsigned long long>(adcIndex_),
                  static_cast<unsigned long long>(adcOverruns_), static_cast<unsigned>(ttlOut_), ttlEnabled_ ? 1 : 0,
                  flashWrite_ ? 1 : 0, sleep_ ? 1 : 0, static_cast<unsigned>(dacBlock_.RateDivider),
                  static_cast<unsigned>(dacBlock_.ModeByte), static_cast<unsigned>(dacBlock_.Flags),
                  static_cast<unsigned>(dacBlock_.FrameCount), static_cast<unsigned>(dacBlock_.BlockFrames),
                  dacBlock_.ZeroCode0, dacBlock_.ZeroCode1, reads_.size() + writes_.size(),
                  static_cast<unsigned>(adcPars_.ClockOutputEnable), static_cast<unsigned long long>(stalls_),
                  static_cast<long long>(pausedNs_ / 1000));
    return buf;
}

}  // namespace m24sim
