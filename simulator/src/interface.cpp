#include "interface.h"

#include "config.h"
#include "diagfile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace m24sim {
namespace {

// GetLastErrorText's code when there is nothing to report.
constexpr DWORD kNoErrorCode = 100;

Error NoError() { return Error{kNoErrorCode, "No error"}; }

}  // namespace

// The pointer leads into config->modules, so it stays valid only while that vector is left as it
// is. With two entries for one slot, the first wins.
ModuleSpec* SetupInSlot(Config* config, WORD slot) {
    for (ModuleSpec& m : config->modules) {
        if (m.slot == slot) return &m;
    }
    return nullptr;
}

ModuleInterface::ModuleInterface(Config* config) : config_(config), last_(NoError()) {}

// Called at process exit: the report of the module still open (or closed last), or "" when
// this object never had one.
bool ModuleInterface::ExitReport(std::string& report) {
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (!TryLockFor(lock, kExitWaitMs)) return false;
    if (!module_) {
        report = lastReport_;
        return true;
    }
    module_->ExitFlush();
    report = "module_open=1\n" + module_->Report(true) + Extra();
    return true;
}

// Injected comes before the module checks, so a call made with no module open still counts towards
// a fault's call number. The first check that fails fills `e`, and callers chain their work with
// && so that nothing after it runs.
bool ModuleInterface::Enter(const char* op, Error& e, bool hasAddress, uint32_t address, bool hasValue, int64_t value) {
    if (Injected(config_, module_ ? &module_->Setup() : nullptr, op, hasAddress, address, hasValue, value, e)) return false;
    if (!module_) return Fail(e, ERROR_NOT_READY, std::string(op) + ": no module is open (OpenModule first)");
    if (module_->Unplugged()) return Fail(e, ERROR_DEVICE_NOT_CONNECTED, std::string(op) + ": the module has been disconnected");
    return true;
}

void ModuleInterface::SetLast(const Error& e) {
    last_ = e;
    // A failure whose error carries no code must not be read back as code 0.
    if (last_.code == 0) last_.code = ERROR_GEN_FAILURE;
}

// `e` is used only on failure, so a successful call leaves an earlier error in last_. The
// arguments are formatted on both paths, so callers must pass values that are valid after a
// failure too. Call text beyond 511 characters is cut.
QBOOL ModuleInterface::Finish(bool ok, const Error& e, const char* format, ...) {
    if (!ok) SetLast(e);
    char call[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(call, sizeof call, format, args);
    va_end(args);
    TraceCall("%s = %d", call, ok ? 1 : 0);
    return ok ? TRUE : FALSE;
}

QBOOL ModuleInterface::Open(WORD slot, const char* model) {
    Guard g(this);
    ModuleSpec* setup = SetupInSlot(config_, slot);
    Error e;
    // The slot is the value faults are matched on: one set for value 3 counts only the opens of
    // slot 3. `setup` may still be null here.
    bool ok = !Injected(config_, setup, "OpenModule", false, 0, true, slot, e);
    if (ok && slot > LastSlot) {
        ok = Fail(e, ERROR_INVALID_PARAMETER, "Slot " + std::to_string(slot) + " does not exist (0..126)");
    } else if (ok && setup == nullptr) {
        ok = Fail(e, ERROR_DEVICE_NOT_CONNECTED, "No module answers in slot " + std::to_string(slot));
    } else if (ok && setup->model != model) {
        ok = Fail(e, ERROR_DEVICE_NOT_CONNECTED,
                  "The module in slot " + std::to_string(slot) + " is an " + setup->model + ", not an " + model);
    } else if (ok) {
        // Reached only after the slot and model checks, so a wrong slot or model leaves the
        // present module open. If Module::Open fails below, though, the old module is already gone
        // and none is open.
        if (module_) {
            // Opening another slot closes the module opened before.
            lastReport_ = "module_open=0\n" + module_->Report() + Extra();
            module_.reset();
        }
        module_ = Module::Open(*setup, *config_, e);
        ok = module_ != nullptr;
    }
    if (ok) Opened(*setup);
    return Finish(ok, e, "OpenModule(slot=%u)", static_cast<unsigned>(slot));
}

QBOOL ModuleInterface::Close() {
    Guard g(this);
    Error e;
    bool ok = Enter("CloseModule", e);
    if (ok) {
        lastReport_ = "module_open=0\n" + module_->Report() + Extra();
        module_.reset();
    }
    return Finish(ok, e, "CloseModule()");
}

QBOOL ModuleInterface::Release() {
    Error e;
    bool ok;
    {
        Guard g(this);
        ok = !Injected(config_, module_ ? &module_->Setup() : nullptr, "ReleaseInstance", false, 0, false, 0, e);
        std::string path = ReportPath(config_);
        if (!path.empty()) {
            std::string text = module_ ? "module_open=1\n" + module_->Report() + Extra()
                                       : (lastReport_.empty() ? "module_open=0\n" : lastReport_);
            WriteReport(path, text);
        }
        module_.reset();
        UnregisterInstance(this);
        // A failure is only reported: the object is freed either way.
        TraceCall("ReleaseInstance() = %d", ok ? 1 : 0);
    }
    // A program that released its module finds the trace of its calls in the file.
    FlushTrace(DiagFile::kCloseWaitMs);
    delete this;
    return ok ? TRUE : FALSE;
}

// Does without Finish because failure is told by INVALID_HANDLE_VALUE, not by FALSE.
HANDLE ModuleInterface::Handle() {
    Guard g(this);
    Error e;
    bool ok = Enter("GetModuleHandle", e);
    HANDLE h = ok ? module_->DataHandle() : INVALID_HANDLE_VALUE;
    if (!ok) SetLast(e);
    TraceCall("GetModuleHandle() = %s", ok ? "ok" : "INVALID_HANDLE_VALUE");
    return h;
}

QBOOL ModuleInterface::Name(char* name) {
    Guard g(this);
    Error e;
    bool ok = Enter("GetModuleName", e) && NotNull(name, e);
    if (ok) {
        const std::string& configured = module_->Setup().name;
        std::strcpy(name, configured.empty() ? module_->Model().name : configured.c_str());
    }
    return Finish(ok, e, "GetModuleName(name=\"%s\")", ok ? name : "");
}

QBOOL ModuleInterface::UsbSpeed(BYTE* speed) {
    Guard g(this);
    Error e;
    bool ok = Enter("GetUsbSpeed", e) && NotNull(speed, e);
    if (ok) *speed = module_->Model().usbSpeed;
    return Finish(ok, e, "GetUsbSpeed(speed=%u)", ok ? static_cast<unsigned>(*speed) : 0u);
}

// Reading the last error also clears it. Works with no module open.
QBOOL ModuleInterface::LastErrorText(LAST_ERROR_INFO* info) {
    Guard g(this);
    Error e;
    bool ok = !Injected(config_, module_ ? &module_->Setup() : nullptr, "GetLastErrorText", false, 0, false, 0, e) &&
              NotNull(info, e);
    if (ok) {
        std::memset(info, 0, sizeof *info);
        std::snprintf(info->ErrorText, sizeof info->ErrorText, "%s", last_.text.c_str());
        info->ErrorCode = last_.code;
        TraceCall("GetLastErrorText(code=%lu, text=\"%s\") = 1", static_cast<unsigned long>(last_.code), info->ErrorText);
        last_ = NoError();
        return TRUE;
    }
    // The failed read becomes the last error itself, replacing the one that was waiting.
    SetLast(e);
    TraceCall("GetLastErrorText() = 0");
    return FALSE;
}

QBOOL ModuleInterface::Simple(const char* op, bool (Module::*method)(Error&)) {
    Guard g(this);
    Error e;
    // Ready runs after Enter, so an interface's own precondition is tested only on an open,
    // connected module.
    bool ok = Enter(op, e) && Ready(e) && (module_.get()->*method)(e);
    return Finish(ok, e, "%s()", op);
}

// Success means the module accepted the request, not that the samples have moved; completion is
// told through the request's OVERLAPPED.
QBOOL ModuleInterface::Queue(const char* op, IoRequest* request, bool write) {
    Guard g(this);
    Error e;
    bool ok = Enter(op, e) && NotNull(request, e) && module_->QueueRequest(request, write, e);
    return Finish(ok, e, "%s(samples=%lu, timeout=%lu)", op, static_cast<unsigned long>(request ? request->SampleCount : 0),
                  static_cast<unsigned long>(request ? request->TimeoutMs : 0));
}

// The WORD carries a signed code: 0xFFFF is passed on and traced as -1. Faults are matched on the
// channel, not on the sample.
QBOOL ModuleInterface::DacSample(WORD sample, WORD channel) {
    Guard g(this);
    Error e;
    bool ok = Enter("DAC_SAMPLE", e, false, 0, true, channel) && module_->DacSample(channel, static_cast<int16_t>(sample), e);
    return Finish(ok, e, "DAC_SAMPLE(sample=%d, channel=%u)", static_cast<int16_t>(sample), static_cast<unsigned>(channel));
}

QBOOL ModuleInterface::EnableFlashWrite(DWORD enable) {
    Guard g(this);
    Error e;
    // Faults see the raw argument while the module gets a bool: enable=2 switches writing on but
    // does not match a fault set for value 1.
    bool ok = Enter("ENABLE_FLASH_WRITE", e, false, 0, true, enable) && module_->EnableFlashWrite(enable != 0, e);
    return Finish(ok, e, "ENABLE_FLASH_WRITE(enable=%lu)", static_cast<unsigned long>(enable));
}

// Skips Enter, so it fails the same way with or without a module and counts towards no injected
// fault.
QBOOL ModuleInterface::Unused(const char* op) {
    Guard g(this);
    Error e;
    Fail(e, ERROR_INVALID_FUNCTION, std::string(op) + " is not supported");
    return Finish(false, e, "%s()", op);
}

}  // namespace m24sim
