// What the module writes out: its persisted state (through state.cpp), the WAV capture of
// the DAC output, and the key=value final-state report.
#include "module.h"
#include "timeline.h"

#include "library.h"

#include <cstdio>

namespace m24sim {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Appends the low `bytes` bytes of x, lowest first, whatever the host's byte order: 44100 (0xAC44)
// in 4 bytes becomes 44 AC 00 00. `bytes` must not exceed 4, since shifting a 32-bit value by 32
// or more is undefined.
void PutLE(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

// Writes the whole of state_, so a caller makes its change there first. On false it must put the
// old values back, as StoreDescription does, or memory and file would disagree.
bool Module::Store(Error& err) {
    std::string why;
    Error injected;
    // An injected fault takes the place of the write, so the stored file keeps its former content.
    if (Injected(config_, &spec_, "StoreState", false, 0, false, 0, injected)) {
        why = injected.text;
    } else if (WriteFileAtomic(statePath_, StateText(state_), &why)) {
        return true;
    }
    std::string text = "Cannot store the module state in " + statePath_ + ": " + why;
    std::fprintf(stderr, "m24sim: %s; the change was not made\n", text.c_str());
    return Fail(err, injected.code != 0 ? injected.code : ERROR_WRITE_FAULT, text);
}

// Rebuilds the 44-byte header from wavFrames_, so samples still in wavBuffer_ are not counted
// until FlushWav has written them. wav_ must be open.
void Module::WriteWavHeader() {
    uint32_t rate = dacRateHz_ != 0 ? dacRateHz_ : DacRateHz();
    uint64_t bytes64 = wavFrames_ * 4;
    // The RIFF size is 36 + bytes and must fit in 32 bits. The cap holds it at 0xFFFFFFF0 and is
    // itself a multiple of 4, so the header still describes whole frames when the capture is
    // longer.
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
    // Back to the end of the samples. With nothing captured yet, the write above has already left
    // the position at 44, where the first frame belongs.
    if (pos > 44) std::fseek(wav_, pos, SEEK_SET);
    std::fflush(wav_);
}

// Samples are interleaved in pairs, so 2048 buffered values add 1024 frames. With an empty buffer
// the header is not rewritten, even if `header` is true.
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
    // Without the lock another thread may be using wav_, so the file is left as the last flush
    // made it.
    if (!TryLockFor(lock, 200)) return;
    if (wav_ != nullptr) {
        // Brings the engines up to the present first, so that the flush below includes what they
        // produce.
        Advance();
        FlushWav(false);
        // Called directly because FlushWav skips the header when its buffer is empty.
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
    if (timeline::On() && lock.owns_lock()) TimelineTick();  // the timeline ends on the report's counts
    char buf[1024];
    // snprintf cuts the text at 1023 characters, so added keys must fit in buf at their longest
    // values.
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
