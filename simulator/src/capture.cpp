// The WAV capture of the DAC output (`capture_dac`): 16-bit stereo at the DAC frame rate,
// one frame per output period (underruns included, as the held value). The DAC engine
// collects the frames and queues them, whole frames only, for the capture's writer
// (diagfile.h) at each engine advance; the writer keeps the header's sizes equal to the
// frames it has written, and the header is rewritten every 250 ms, at close and at process
// exit, so the file is valid whenever it is read. A write that fails (a full disk, a size
// limit) ends the capture there, with the file cut back to its last whole frame and a
// header that counts exactly the frames in it; a queue that overflows ends it likewise (a
// capture with a hole would be out of time). Either is told on standard error, once.
#include "module.h"

#include "library.h"

#include <cstdio>
#include <cstring>

namespace m24sim {
namespace {

constexpr size_t kWavHeaderBytes = 44;
constexpr int kCaptureLatencyMs = 100;

void PutLE(std::string& s, size_t at, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; i++) s[at + static_cast<size_t>(i)] = static_cast<char>(x >> (8 * i));
}

// The RIFF and data sizes for `dataBytes` of frames (the largest a WAV can tell, beyond).
void PatchWavHeader(std::string& h, uint64_t dataBytes) {
    uint32_t bytes = dataBytes > 0xFFFFFFF0ull - 36 ? 0xFFFFFFF0u - 36 : static_cast<uint32_t>(dataBytes);
    PutLE(h, 4, 36 + bytes, 4);
    PutLE(h, 40, bytes, 4);
}

std::string Frames(unsigned long long n) { return std::to_string(n) + " frames"; }

}  // namespace

std::string Module::WavHeader() const {
    uint32_t rate = dacRateHz_ != 0 ? dacRateHz_ : DacRateHz();
    std::string h(kWavHeaderBytes, '\0');
    std::memcpy(&h[0], "RIFF", 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    PutLE(h, 16, 16, 4);
    PutLE(h, 20, 1, 2);         // PCM
    PutLE(h, 22, 2, 2);         // two channels
    PutLE(h, 24, rate, 4);
    PutLE(h, 28, rate * 4, 4);  // bytes per second
    PutLE(h, 32, 4, 2);         // block align
    PutLE(h, 34, 16, 2);        // bits per sample
    std::memcpy(&h[36], "data", 4);
    PatchWavHeader(h, 0);
    return h;
}

bool Module::OpenCapture(std::string& why) {
    if (spec_.captureDac.empty()) return true;
    std::string path = ExpandPath(spec_.captureDac);
    size_t queueBytes = static_cast<size_t>(config_->writerQueueKib) * 1024;
    DiagFile::Options o;
    o.noun = "DAC capture";
    o.records = "frames";
    o.latencyMs = kCaptureLatencyMs;
    o.queueBytes = queueBytes;
    o.headerBytes = kWavHeaderBytes;
    o.patchHeader = PatchWavHeader;
    o.stopOnDrop = true;
    o.failText = [path](const std::string& reason, uint64_t frames, bool headerOk) {
        return "cannot write the DAC capture " + path + ": " + reason + "; the capture ends after " + Frames(frames) +
               (headerOk ? "" : " (its header could not be updated)");
    };
    o.dropText = [path, queueBytes](uint64_t dropped, uint64_t frames) {
        return "cannot write the DAC capture " + path + ": its queue (" + std::to_string(queueBytes / 1024) +
               " KiB) was full; the capture ends after " + Frames(frames) + " (" + Frames(dropped) + " dropped)";
    };
    std::string kind;
    wav_ = DiagFile::Open(path, o, kind);
    if (!wav_) {
        why = "The DAC capture file " + path + " " + kind;
        return false;
    }
    wav_->PutHeader(WavHeader());
    return true;
}

void Module::FlushWav(bool header) {
    if (!wav_) return;
    if (!wavBuffer_.empty()) {
        wav_->PutRecords(wavBuffer_.data(), wavBuffer_.size() * sizeof(int16_t), 4);
        wavBuffer_.clear();
    }
    if (header) wav_->PutHeader(WavHeader());
}

void Module::ExitFlush() {
    // The engine thread stops at its next wake-up (Exiting() is set); it is detached rather
    // than joined, so that exit never waits on a thread stuck behind a lock.
    stop_ = true;
    if (thread_.joinable()) thread_.detach();
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (!TryLockFor(lock, kExitWaitMs)) return;
    if (wav_) Advance();
    FlushWav(true);  // written out when the exit closes the diagnostic files
}

}  // namespace m24sim
