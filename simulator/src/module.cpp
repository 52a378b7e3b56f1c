// The module object: opening (slot lock, persisted state, data handle, engine thread) and
// closing, the engine thread's loop, and the two things every part of the module shares:
// its one lock (`mu_`, taken by every operation and by each engine tick) and its single
// clock (`Clock`, wall time less the host stalls it stood still through). The engines and
// the data handle are in engines.cpp, the converters' parameters, start and stop in
// converters.cpp, the memory map, flash and registers in registers.cpp, the state store in
// store.cpp, the DAC capture in capture.cpp, the TTL log in ttl_log.cpp and the final-state
// report in report.cpp.
#include "module.h"

#include "library.h"
#include "timeline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace m24sim {
namespace {

constexpr int64_t kIdleTickNs = 2000000;  // engine wake-up period with nothing running or pending
constexpr DWORD kErrorFileCorrupt = 1392;  // "The file or directory is corrupted and unreadable"

const ModelTraits kModels[] = {
    {"M610", "M24-610", 500.0, 1},
    {"M840", "M24-840", 1000.0, 1},
};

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

    if (!m->OpenCapture(why) || !m->OpenTtlLog(why)) {
        return refuse(ERROR_PATH_NOT_FOUND, why, why + "; slot " + slot + " not opened");
    }
    m->handle_ = m24win::CreateDeviceHandle(m.get());
    if (m->handle_ == INVALID_HANDLE_VALUE) {
        return refuse(ERROR_GEN_FAILURE, "Cannot create the data handle",
                      "Cannot create the data handle; slot " + slot + " not opened");
    }
    m->openNs_ = m->Now();
    m->wavHeaderAt_ = m->openNs_;
    if (timeline::On()) timeline::ModuleOpened(setup.slot, model->name, setup.serial, m->openNs_);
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
        FlushWav(true);  // the last frames, and the header that counts them
    }
    // Closing waits for the writers, with the lock released.
    wav_.reset();
    ttlLog_.reset();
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
        if (timeline::On()) TimelineTick();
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
    int64_t paused = pausedNs_;
    if (stallNs_ > 0 && Busy()) {
        int64_t excess = Now() - lastAdvance_ - tickNs_ - stallNs_;
        if (excess > 0) {
            pausedNs_ += excess;
            stalls_++;
        }
    }
    if (timeline::On()) TimelineStall(paused);
    return Now();
}

int64_t Module::PausedNs() {
    Lock lock(mu_);
    return pausedNs_;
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

}  // namespace m24sim
