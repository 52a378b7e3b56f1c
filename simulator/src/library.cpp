// The library's exports and the M610 interface object: argument checks, injected faults,
// the call trace and the final-state report around the module object.
#include "library.h"

#include "config.h"
#include "module.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace m24sim {
namespace {

class M610Instance;

// Library-wide state. Allocated once and never destroyed, so that engine threads and exit
// handlers never meet a destroyed object while the process ends.
struct Global {
    std::mutex mu;                                 // configs, fault counters, instances
    std::vector<std::unique_ptr<Config>> configs;  // every configuration ever loaded (kept)
    Config* current = nullptr;
    std::string currentKey;                        // path and text of the current configuration
    std::set<std::string> reported;                // configuration errors already printed
    std::set<Instance*> instances;
    bool exitHookInstalled = false;

    std::mutex traceMu;
    std::string tracePath;
    int traceFd = -1;
};

Global& G() {
    static Global* g = new Global;
    return *g;
}

std::atomic<bool> g_exiting{false};

// GetLastErrorText's code when there is nothing to report.
constexpr DWORD kNoErrorCode = 100;

void AtExit();

// The configuration named by M24SIM_CONFIG (or the default), reloaded when its text has
// changed. Null after printing a one-line error when the file is bad.
Config* CurrentConfig() {
    Global& g = G();
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.exitHookInstalled) {
        g.exitHookInstalled = true;
        std::atexit(AtExit);
    }
    const char* env = getenv("M24SIM_CONFIG");
    std::string path = env != nullptr ? env : "";
    std::string key = path;
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::string error = "m24sim: " + path + ": cannot read the configuration file: " + std::strerror(errno);
            if (g.reported.insert(error).second) std::fprintf(stderr, "%s\n", error.c_str());
            return nullptr;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        key += '\n' + ss.str();
    }
    if (g.current != nullptr && key == g.currentKey) return g.current;
    std::unique_ptr<Config> config;
    if (path.empty()) {
        config = DefaultConfig();
    } else {
        std::string error;
        config = LoadConfig(path, error);
        if (!config) {
            if (g.reported.insert(key).second) std::fprintf(stderr, "m24sim: %s\n", error.c_str());
            return nullptr;
        }
    }
    g.configs.push_back(std::move(config));
    g.current = g.configs.back().get();
    g.currentKey = key;
    return g.current;
}

}  // namespace

bool Injected(Config* config, ModuleSpec* setup, const char* op, bool hasAddress, uint32_t address, bool hasValue,
              int64_t value, Error& err) {
    if (config == nullptr) return false;
    std::lock_guard<std::mutex> lock(G().mu);
    bool fired = false;
    auto scan = [&](std::vector<FaultSpec>& faults) {
        for (FaultSpec& f : faults) {
            if (f.op != op) continue;
            if (f.hasAddress && (!hasAddress || f.address != address)) continue;
            if (f.hasValue && (!hasValue || f.value != value)) continue;
            f.calls++;
            bool now = f.when == FaultSpec::When::Always || (f.when == FaultSpec::When::At && f.calls == f.n) ||
                       (f.when == FaultSpec::When::From && f.calls >= f.n);
            if (now && !fired) {
                fired = true;
                err.code = f.error;
                err.text = f.text;
            }
        }
    };
    scan(config->faults);
    if (setup != nullptr) scan(setup->faults);
    return fired;
}

std::string ReportPath(const Config* config) {
    const char* env = getenv("M24SIM_REPORT");
    if (env != nullptr && *env != 0) return env;
    return config != nullptr ? config->report : std::string();
}

void RegisterInstance(Instance* instance) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().instances.insert(instance);
}

void UnregisterInstance(Instance* instance) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().instances.erase(instance);
}

namespace {

std::string HexBytes(const BYTE* p, WORD count) {
    std::string s;
    char b[4];
    for (WORD i = 0; i < count && i < 16; i++) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    if (count > 16) s += "...";
    return s;
}

class M610Instance final : public IQM610, public Instance {
public:
    explicit M610Instance(Config* config) : config_(config) {}

    // Called at process exit: the report of the module still open (or closed last), or ""
    // when this instance never had one.
    std::string ExitReport() override {
        std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
        if (!TryLockFor(lock, 200)) return "";
        if (!module_) return lastReport_;
        module_->ExitFlush();
        return "module_open=1\n" + module_->Report(true);
    }
    const Config* GetConfig() const override { return config_; }

    QBOOL QAPI OpenModule(WORD slot) override {
        Guard g(this);
        ModuleSpec* setup = nullptr;
        for (ModuleSpec& m : config_->modules) {
            if (m.slot == slot) setup = &m;
        }
        Error e;
        bool ok = !Injected(config_, setup, "OpenModule", false, 0, true, slot, e);
        if (ok && slot > LastSlot) {
            ok = Fail(e, ERROR_INVALID_PARAMETER, "Slot " + std::to_string(slot) + " does not exist (0..126)");
        } else if (ok && setup == nullptr) {
            ok = Fail(e, ERROR_DEVICE_NOT_CONNECTED, "No module answers in slot " + std::to_string(slot));
        } else if (ok && setup->model != "M610") {
            ok = Fail(e, ERROR_DEVICE_NOT_CONNECTED,
                      "The module in slot " + std::to_string(slot) + " is an " + setup->model + ", not an M610");
        } else if (ok) {
            if (module_) {
                // Opening another slot closes the module opened before.
                lastReport_ = "module_open=0\n" + module_->Report();
                module_.reset();
            }
            module_ = Module::Open(*setup, *config_, e);
            ok = module_ != nullptr;
        }
        return Finish(ok, e, "OpenModule(slot=%u)", static_cast<unsigned>(slot));
    }

    QBOOL QAPI CloseModule() override {
        Guard g(this);
        Error e;
        bool ok = Enter("CloseModule", e);
        if (ok) {
            lastReport_ = "module_open=0\n" + module_->Report();
            module_.reset();
        }
        return Finish(ok, e, "CloseModule()");
    }

    QBOOL QAPI ReleaseInstance() override {
        Error e;
        bool ok;
        {
            Guard g(this);
            ok = !Injected(config_, module_ ? &module_->Setup() : nullptr, "ReleaseInstance", false, 0, false, 0, e);
            std::string path = ReportPath(config_);
            if (!path.empty()) {
                std::string text = module_ ? "module_open=1\n" + module_->Report()
                                           : (lastReport_.empty() ? "module_open=0\n" : lastReport_);
                if (!WriteFileAtomic(path, text)) std::fprintf(stderr, "m24sim: cannot write report %s\n", path.c_str());
            }
            module_.reset();
            UnregisterInstance(this);
        }
        // A failure is only reported: the object is freed either way.
        Trace("ReleaseInstance() = %d", ok ? 1 : 0);
        delete this;
        return ok ? TRUE : FALSE;
    }

    HANDLE QAPI GetModuleHandle() override {
        Guard g(this);
        Error e;
        bool ok = Enter("GetModuleHandle", e);
        HANDLE h = ok ? module_->DataHandle() : INVALID_HANDLE_VALUE;
        if (!ok) last_ = e;
        Trace("GetModuleHandle() = %s", ok ? "ok" : "INVALID_HANDLE_VALUE");
        return h;
    }

    QBOOL QAPI GetModuleName(char* name) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GetModuleName", e) && NotNull(name, e);
        if (ok) {
            const std::string& configured = module_->Setup().name;
            std::strcpy(name, configured.empty() ? module_->Model().name : configured.c_str());
        }
        return Finish(ok, e, "GetModuleName(name=\"%s\")", ok ? name : "");
    }

    QBOOL QAPI GetUsbSpeed(BYTE* speed) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GetUsbSpeed", e) && NotNull(speed, e);
        if (ok) *speed = module_->Model().usbSpeed;
        return Finish(ok, e, "GetUsbSpeed(speed=%u)", ok ? static_cast<unsigned>(*speed) : 0u);
    }

    QBOOL QAPI Reserved6() override { return Unused("Reserved6"); }
    QBOOL QAPI Reserved12() override { return Unused("Reserved12"); }
    QBOOL QAPI Reserved13() override { return Unused("Reserved13"); }

    QBOOL QAPI GetLastErrorText(LAST_ERROR_INFO* info) override {
        Guard g(this);
        Error e;
        bool ok = !Injected(config_, module_ ? &module_->Setup() : nullptr, "GetLastErrorText", false, 0, false, 0, e) &&
                  NotNull(info, e);
        if (ok) {
            std::memset(info, 0, sizeof *info);
            std::snprintf(info->ErrorText, sizeof info->ErrorText, "%s", last_.text.c_str());
            info->ErrorCode = last_.code;
            Trace("GetLastErrorText(code=%lu, text=\"%s\") = 1", static_cast<unsigned long>(last_.code), info->ErrorText);
            last_ = NoError();  // reading the error clears it
            return TRUE;
        }
        last_ = e;
        Trace("GetLastErrorText() = 0");
        return FALSE;
    }

    QBOOL QAPI GET_ADC_PARS(ADC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GET_ADC_PARS", e) && NotNull(pars, e) && module_->GetAdcPars(pars, e);
        return Finish(ok, e, "GET_ADC_PARS()");
    }

    QBOOL QAPI SET_ADC_PARS(ADC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("SET_ADC_PARS", e) && NotNull(pars, e);
        char args[160] = "";
        if (pars != nullptr) {
            std::snprintf(args, sizeof args, "count=%u, list=%04X, rate=%.3f", static_cast<unsigned>(pars->ChannelCount),
                          static_cast<unsigned>(pars->ChannelList[0]), pars->AdcRate);
        }
        ok = ok && module_->SetAdcPars(pars, e);
        return Finish(ok, e, "SET_ADC_PARS(%s)", args);
    }

    QBOOL QAPI START_ADC() override { return Simple("START_ADC", &Module::StartAdc); }
    QBOOL QAPI STOP_ADC() override { return Simple("STOP_ADC", &Module::StopAdc); }
    QBOOL QAPI START_DAC() override { return Simple("START_DAC", &Module::StartDac); }
    QBOOL QAPI STOP_DAC() override { return Simple("STOP_DAC", &Module::StopDac); }

    QBOOL QAPI ReadData(IoRequest* request) override { return Queue("ReadData", request, false); }
    QBOOL QAPI WriteData(IoRequest* request) override { return Queue("WriteData", request, true); }

    QBOOL QAPI GET_DAC_PARS(DAC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GET_DAC_PARS", e) && NotNull(pars, e) && module_->GetDacPars(pars, e);
        return Finish(ok, e, "GET_DAC_PARS()");
    }

    QBOOL QAPI SET_DAC_PARS(DAC_PARS* pars) override {
        Guard g(this);
        Error e;
        double rate = pars != nullptr ? pars->DacRate : 0.0;
        bool ok = Enter("SET_DAC_PARS", e) && NotNull(pars, e) && module_->SetDacPars(pars, e);
        return Finish(ok, e, "SET_DAC_PARS(rate=%.3f)", rate);
    }

    QBOOL QAPI DAC_SAMPLE(WORD sample, WORD channel) override {
        Guard g(this);
        Error e;
        bool ok = Enter("DAC_SAMPLE", e, false, 0, true, channel) &&
                  module_->DacSample(channel, static_cast<int16_t>(sample), e);
        return Finish(ok, e, "DAC_SAMPLE(sample=%d, channel=%u)", static_cast<int16_t>(sample), static_cast<unsigned>(channel));
    }

    QBOOL QAPI DAC_SAMPLES(short* code0, short* code1) override {
        Guard g(this);
        Error e;
        bool ok = Enter("DAC_SAMPLES", e) && NotNull(code0, e) && NotNull(code1, e) &&
                  module_->DacSamples(*code0, *code1, e);
        return Finish(ok, e, "DAC_SAMPLES(code0=%d, code1=%d)", code0 ? *code0 : 0, code1 ? *code1 : 0);
    }

    QBOOL QAPI ENABLE_TTL_OUT(WORD enable) override {
        Guard g(this);
        Error e;
        bool ok = Enter("ENABLE_TTL_OUT", e, false, 0, true, enable) && module_->EnableTtlOut(enable != 0, e);
        return Finish(ok, e, "ENABLE_TTL_OUT(enable=%u)", static_cast<unsigned>(enable));
    }

    QBOOL QAPI TTL_IN(WORD* value) override {
        Guard g(this);
        Error e;
        bool ok = Enter("TTL_IN", e) && NotNull(value, e) && module_->TtlIn(value, e);
        return Finish(ok, e, "TTL_IN(value=0x%04X)", ok ? static_cast<unsigned>(*value) : 0u);
    }

    QBOOL QAPI TTL_OUT(WORD value) override {
        Guard g(this);
        Error e;
        bool ok = Enter("TTL_OUT", e, false, 0, true, value) && module_->TtlOut(value, e);
        return Finish(ok, e, "TTL_OUT(value=0x%04X)", static_cast<unsigned>(value));
    }

    QBOOL QAPI ENABLE_FLASH_WRITE(WORD enable) override {
        Guard g(this);
        Error e;
        bool ok = Enter("ENABLE_FLASH_WRITE", e, false, 0, true, enable) && module_->EnableFlashWrite(enable != 0, e);
        return Finish(ok, e, "ENABLE_FLASH_WRITE(enable=%u)", static_cast<unsigned>(enable));
    }

    QBOOL QAPI READ_USER_FLASH(BYTE* buffer) override {
        Guard g(this);
        Error e;
        bool ok = Enter("READ_USER_FLASH", e) && NotNull(buffer, e) && module_->ReadUserFlash(buffer, e);
        return Finish(ok, e, "READ_USER_FLASH()");
    }

    QBOOL QAPI WRITE_USER_FLASH(BYTE* buffer) override {
        Guard g(this);
        Error e;
        bool ok = Enter("WRITE_USER_FLASH", e) && NotNull(buffer, e) && module_->WriteUserFlash(buffer, e);
        return Finish(ok, e, "WRITE_USER_FLASH()");
    }

    QBOOL QAPI GET_MODULE_DESCRIPTION(MODULE_DESCRIPTION* d) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GET_MODULE_DESCRIPTION", e) && NotNull(d, e) && module_->Description(d, e);
        return Finish(ok, e, "GET_MODULE_DESCRIPTION()");
    }

    QBOOL QAPI WRITE_MODULE_DESCRIPTION(MODULE_DESCRIPTION* d) override {
        Guard g(this);
        Error e;
        bool ok = Enter("WRITE_MODULE_DESCRIPTION", e) && NotNull(d, e) && module_->StoreDescription(d, e);
        return Finish(ok, e, "WRITE_MODULE_DESCRIPTION()");
    }

    QBOOL QAPI ReadModuleMemory(BYTE* buffer, WORD count, WORD address) override {
        Guard g(this);
        Error e;
        bool ok = Enter("ReadModuleMemory", e, true, address, false, 0) && NotNull(buffer, e) &&
                  module_->ReadMemory(buffer, count, address, e);
        return Finish(ok, e, "ReadModuleMemory(count=%u, address=0x%04X)", static_cast<unsigned>(count),
                      static_cast<unsigned>(address));
    }

    QBOOL QAPI WriteModuleMemory(BYTE* buffer, WORD count, WORD address) override {
        Guard g(this);
        Error e;
        bool hasValue = buffer != nullptr && count > 0;
        bool ok = Enter("WriteModuleMemory", e, true, address, hasValue, hasValue ? buffer[0] : 0) && NotNull(buffer, e) &&
                  module_->WriteMemory(buffer, count, address, e);
        std::string data = buffer != nullptr ? HexBytes(buffer, count) : "";
        return Finish(ok, e, "WriteModuleMemory(count=%u, address=0x%04X, data=%s)", static_cast<unsigned>(count),
                      static_cast<unsigned>(address), data.c_str());
    }

private:
    struct Guard {
        explicit Guard(M610Instance* p) : lock(p->mu_) {}
        std::lock_guard<std::mutex> lock;
    };

    static bool Fail(Error& e, DWORD code, const std::string& text) {
        e.code = code;
        e.text = text;
        return false;
    }

    template <typename T>
    static bool NotNull(T* p, Error& e) {
        return p != nullptr || Fail(e, ERROR_INVALID_PARAMETER, "Null pointer argument");
    }

    // Injected faults first (every call counts), then the open-module check.
    bool Enter(const char* op, Error& e, bool hasAddress = false, uint32_t address = 0, bool hasValue = false,
               int64_t value = 0) {
        if (Injected(config_, module_ ? &module_->Setup() : nullptr, op, hasAddress, address, hasValue, value, e)) return false;
        if (!module_) return Fail(e, ERROR_NOT_READY, std::string(op) + ": no module is open (OpenModule first)");
        if (module_->Unplugged()) return Fail(e, ERROR_DEVICE_NOT_CONNECTED, std::string(op) + ": the module has been disconnected");
        return true;
    }

    QBOOL Finish(bool ok, const Error& e, const char* format, ...) __attribute__((format(printf, 4, 5))) {
        if (!ok) {
            last_ = e;
            if (last_.code == 0) last_.code = ERROR_GEN_FAILURE;
        }
        char call[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(call, sizeof call, format, args);
        va_end(args);
        Trace("%s = %d", call, ok ? 1 : 0);
        return ok ? TRUE : FALSE;
    }

    QBOOL Simple(const char* op, bool (Module::*method)(Error&)) {
        Guard g(this);
        Error e;
        bool ok = Enter(op, e) && (module_.get()->*method)(e);
        return Finish(ok, e, "%s()", op);
    }

    QBOOL Queue(const char* op, IoRequest* request, bool write) {
        Guard g(this);
        Error e;
        bool ok = Enter(op, e) && NotNull(request, e) && module_->QueueRequest(request, write, e);
        return Finish(ok, e, "%s(samples=%lu, timeout=%lu)", op,
                      static_cast<unsigned long>(request ? request->SampleCount : 0),
                      static_cast<unsigned long>(request ? request->TimeoutMs : 0));
    }

    QBOOL Unused(const char* op) {
        Guard g(this);
        Error e;
        Fail(e, ERROR_INVALID_FUNCTION, std::string(op) + " is not supported");
        return Finish(false, e, "%s()", op);
    }

    static Error NoError() { return Error{kNoErrorCode, "No error"}; }

    Config* config_;
    std::mutex mu_;
    std::unique_ptr<Module> module_;
    Error last_ = NoError();
    std::string lastReport_;
};

void AtExit() {
    g_exiting = true;
    Global& g = G();
    std::unique_lock<std::mutex> lock(g.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::vector<Instance*> live(g.instances.begin(), g.instances.end());
    lock.unlock();
    std::string text, path;
    for (Instance* p : live) {
        std::string r = p->ExitReport();
        if (!r.empty()) {
            text += r;
            if (path.empty()) path = ReportPath(p->GetConfig());
        }
    }
    if (!text.empty() && !path.empty()) WriteFileAtomic(path, text);
}

}  // namespace

void Trace(const char* format, ...) {
    const char* path = getenv("M24SIM_TRACE");
    if (path == nullptr || *path == 0) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    Global& g = G();
    std::lock_guard<std::mutex> lock(g.traceMu);
    if (g.traceFd < 0 || g.tracePath != path) {
        if (g.traceFd >= 0) close(g.traceFd);
        g.tracePath = path;
        g.traceFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g.traceFd < 0) return;
    }
    // One write per line in append mode: lines never interleave, nothing is left buffered.
    ssize_t written = write(g.traceFd, line, len);
    (void)written;
}

bool Exiting() { return g_exiting.load(std::memory_order_relaxed); }

}  // namespace m24sim

using namespace m24sim;

extern "C" {

DWORD QAPI GetDllVersion(void) {
    Config* config = CurrentConfig();
    DWORD v = config != nullptr ? config->libraryVersion : RequiredDllVersion;
    Trace("GetDllVersion() = 0x%08lX", static_cast<unsigned long>(v));
    return v;
}

LPVOID QAPI CreateQInstance(const char* name) {
    Config* config = CurrentConfig();
    std::string shown = name != nullptr ? name : "(null)";
    void* p = nullptr;
    Error e;
    if (config != nullptr && name != nullptr && strcasecmp(name, "m610") == 0 &&
        !Injected(config, nullptr, "CreateQInstance", false, 0, false, 0, e)) {
        M610Instance* m610 = new M610Instance(config);
        RegisterInstance(m610);
        p = static_cast<IQM610*>(m610);
    } else if (config != nullptr && name != nullptr && strcasecmp(name, "m840") == 0 &&
               !Injected(config, nullptr, "CreateQInstance", false, 0, false, 0, e)) {
        p = NewM840Instance(config);
    } else if (config != nullptr && name != nullptr && strcasecmp(name, "Qusbbase") == 0 &&
               !Injected(config, nullptr, "Qusbbase::CreateQInstance", false, 0, false, 0, e)) {
        p = NewBaseInstance(config);
    }
    Trace("CreateQInstance(\"%s\") = %s", shown.c_str(), p != nullptr ? "ok" : "null");
    return p;
}

}  // extern "C"
