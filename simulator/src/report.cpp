// The key=value final-state report: the module's present state, written by the library at
// close and at process exit.
#include "module.h"

#include "library.h"
#include "timeline.h"

#include <cstdio>

namespace m24sim {

std::string Module::Report(bool atExit) {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (atExit) {
        TryLockFor(lock, kExitWaitMs);  // at exit, rather a slightly stale report than a hang
    } else {
        lock.lock();
        Advance();
    }
    if (timeline::On() && lock.owns_lock()) TimelineTick();  // the timeline ends on the report's counts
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
