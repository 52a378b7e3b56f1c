// The module's converters and its data handle: the ADC engine (inputs, FIFO, overruns), the
// DAC engine (FIFO, start rule, cyclic mode, underruns) and the overlapped requests that move
// samples between them and the program, all run up to the module's clock under its lock.
#include "module.h"

#include "library.h"
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace m24sim {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kWavHeaderEveryNs = 250000000;

thread_local IoRequest* t_request = nullptr;  // the IoRequest behind the ReadFile/WriteFile in progress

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

}  // namespace

void Module::Advance() {
    int64_t now = Clock();
    lastAdvance_ = now;
    if (unplugged_) return;
    // Compared in whole milliseconds: any configured time, up to the largest, without overflow.
    if (spec_.stream.unplugAfterMs >= 0 && (now - openNs_) / 1000000 >= spec_.stream.unplugAfterMs) {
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
            if (timeline::On()) timeline::DacClockStarted(spec_.slot, now, spec_.stream.dacUnderruns);
        }
    }
    if (adcRunning_) {
        // A scan of the channel list is made once its last sample is due.
        uint64_t count = adcPars_.ChannelCount;
        uint64_t owed = Owed(now - adcStart_, adcRateHz_) / count * count;
        if (!adcLoopback_) AdvanceDac(now);
        while (adcIndex_ < owed) ProduceAdcFrame();
    }
    // A loopback input reads the DAC at its own sample's instant, also where that sample
    // opens a frame that is not yet complete: the DAC goes no further than that instant
    // until the frame is made.
    if (adcRunning_ && adcLoopback_) {
        AdvanceDac(std::min(now, adcStart_ + DueAt(adcIndex_, adcRateHz_)));
    } else {
        AdvanceDac(now);
    }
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

// One scan of the channel list: every sample of it goes into the FIFO, or, when the FIFO
// cannot take them all, the whole scan is lost and counted, so the samples that reach the
// program always come in whole frames and a hole never shifts the channels.
void Module::ProduceAdcFrame() {
    uint16_t count = adcPars_.ChannelCount;
    uint64_t scan = adcIndex_ / count;
    int16_t frame[128];
    for (uint16_t c = 0; c < count; c++) {
        // An input that follows the DAC sees it as it was at its own sample's instant.
        if (adcLoopback_) AdvanceDac(adcStart_ + DueAt(adcIndex_ + c, adcRateHz_));
        frame[c] = InputValue(adcPars_.ChannelList[c] & 0x1F, adcIndex_ + c, scan);
    }
    if (adcDepth_ - adcCount_ < count) DrainReads();
    if (adcDepth_ - adcCount_ < count) {
        adcOverruns_ += count;  // FIFO full and nobody reading: the frame is lost
    } else {
        for (uint16_t c = 0; c < count; c++) adcFifo_[(adcHead_ + adcCount_ + c) % adcFifo_.size()] = frame[c];
        adcCount_ += count;
    }
    adcIndex_ += count;
}

void Module::Complete(Request& r, DWORD error) {
    if (timeline::On()) timeline::RequestEnd(spec_.slot, Now(), r.write, r.number, r.done, error);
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
    if (timeline::On()) timeline::Unplugged(spec_.slot, Now());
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
    r.number = n;
    r.write = request.write;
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
            if (timeline::On()) TimelineSubmit(r, request.length, result);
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
            if (timeline::On()) TimelineSubmit(r, request.length, result);
            reads_.push_back(r);
            DrainReads();  // served at once from what the FIFO holds
        }
    }
    if (timeline::On() && result != ERROR_SUCCESS) TimelineSubmit(r, request.length, result);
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
    if (timeline::On() && result != ERROR_SUCCESS) timeline::StreamFault(spec_.slot, Now(), "cancel_error", 0, result);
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

// ---- Timeline --------------------------------------------------------------------------

namespace {
constexpr int64_t kLateNs = 1000000;  // an engine wake-up this much later than its tick is a stall
}  // namespace

void Module::TimelineTick() {
    bool cyclic = (dacBlock_.Flags & DacFlagCyclic) != 0;
    timeline::EngineTick(spec_.slot, Now(), adcCount_, cyclic ? cyclicFill_ : dacCount_, adcOverruns_, dacUnderruns_);
}

// After the clock's stall check: tells when nothing advanced the streaming module for longer
// than a tick and the engine's allowance (the clock paused), or, when the clock never pauses,
// for more than a tick and a millisecond.
void Module::TimelineStall(int64_t pausedBefore) {
    if (!Busy()) return;
    int64_t paused = pausedNs_ - pausedBefore;
    int64_t gap = Now() + paused - lastAdvance_;
    if (paused > 0 || (stallNs_ == 0 && gap > tickNs_ + kLateNs)) timeline::EngineStall(spec_.slot, Now(), gap, paused);
}

// A request the module took (`result` 0) or refused; the injected faults it carries.
void Module::TimelineSubmit(const Request& r, DWORD requested, DWORD result) {
    int64_t now = Now();
    if (result != ERROR_SUCCESS) {
        timeline::RequestRefused(spec_.slot, now, r.write, r.number, requested, result);
        const StreamFaults& f = spec_.stream;
        uint64_t n = r.number;
        bool injected = r.write ? (f.writeSubmitErrorFrom != 0 && n >= f.writeSubmitErrorFrom) || n == f.writeSubmitErrorAt
                                : (f.readSubmitErrorFrom != 0 && n >= f.readSubmitErrorFrom) || n == f.readSubmitErrorAt;
        if (injected && !unplugged_) {
            timeline::StreamFault(spec_.slot, now, r.write ? "write_submit_error" : "read_submit_error", n, result);
        }
        return;
    }
    timeline::RequestBegin(spec_.slot, now, r.write, r.number, requested);
    if (r.failError != 0) timeline::StreamFault(spec_.slot, now, r.write ? "write_error" : "read_error", r.number, r.failError);
    if (r.stalled) timeline::StreamFault(spec_.slot, now, r.write ? "write_stall" : "read_stall", r.number, 0);
    if (r.length < requested) timeline::StreamFault(spec_.slot, now, "read_short", r.number, 0);
}

}  // namespace m24sim
