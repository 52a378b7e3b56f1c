// The WAV capture of the DAC output (`capture_dac`): 16-bit stereo at the DAC frame rate,
// one frame per output period (underruns included, as the held value). Frames are buffered
// by the DAC engine and written at each engine advance; the header's sizes are fixed up
// every 250 ms, at close and at process exit, so the file is valid whenever it is read.
// The file is written unbuffered, so what a failed write leaves is what is on disk: a write
// that fails (a full disk, a size limit) ends the capture there, with the file cut back to
// its last whole frame, a header that counts exactly the frames in it, and one "m24sim:"
// line on standard error.
#include "module.h"

#include "library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace m24sim {
namespace {

void PutLE(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

bool Module::OpenCapture(std::string& why) {
    if (spec_.captureDac.empty()) return true;
    wav_ = std::fopen(spec_.captureDac.c_str(), "wb");
    if (wav_ == nullptr) {
        why = "Cannot create DAC capture file " + spec_.captureDac + ": " + std::strerror(errno);
        return false;
    }
    std::setvbuf(wav_, nullptr, _IONBF, 0);
    if (!WriteWavHeader()) EndCapture(errno);
    return true;
}

void Module::EndCapture(int error) {
    long end = 0;
    struct stat st;
    if (::fstat(fileno(wav_), &st) == 0) end = static_cast<long>(st.st_size);
    uint64_t frames = end > 44 ? static_cast<uint64_t>(end - 44) / 4 : 0;
    if (end > 44) (void)::ftruncate(fileno(wav_), static_cast<off_t>(44 + frames * 4));
    wavFrames_ = frames;
    wavBuffer_.clear();
    bool header = WriteWavHeader();
    std::fclose(wav_);
    wav_ = nullptr;
    std::fprintf(stderr, "m24sim: cannot write the DAC capture %s: %s; the capture ends after %llu frames%s\n",
                 spec_.captureDac.c_str(), std::strerror(error), static_cast<unsigned long long>(frames),
                 header ? "" : " (its header could not be updated)");
}

bool Module::WriteWavHeader() {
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
    bool ok = std::fwrite(h.data(), 1, h.size(), wav_) == h.size();
    if (pos > 44) std::fseek(wav_, pos, SEEK_SET);
    return ok;
}

void Module::FlushWav(bool header) {
    if (wav_ == nullptr) return;
    if (!wavBuffer_.empty()) {
        if (std::fwrite(wavBuffer_.data(), sizeof(int16_t), wavBuffer_.size(), wav_) != wavBuffer_.size()) {
            EndCapture(errno);
            return;
        }
        wavFrames_ += wavBuffer_.size() / 2;
        wavBuffer_.clear();
        if (header && !WriteWavHeader()) EndCapture(errno);
    }
}

void Module::ExitFlush() {
    // The engine thread stops at its next wake-up (Exiting() is set); it is detached rather
    // than joined, so that exit never waits on a thread stuck behind a lock.
    stop_ = true;
    if (thread_.joinable()) thread_.detach();
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (!TryLockFor(lock, 200)) return;
    if (wav_ != nullptr) Advance();
    FlushWav(false);
    if (wav_ != nullptr && !WriteWavHeader()) EndCapture(errno);
}

void Module::CloseCapture() {
    FlushWav(false);
    if (wav_ == nullptr) return;
    if (!WriteWavHeader()) {
        EndCapture(errno);
        return;
    }
    std::fclose(wav_);
    wav_ = nullptr;
}

}  // namespace m24sim
