// The call frame every module interface object (IQM610, IQM840) shares, and the operations
// whose behaviour does not depend on the interface.
//
// Every call takes the object's lock, counts itself against the injected faults, checks
// that a module is open and still plugged in, does its work on the module, records the
// error GetLastErrorText will tell, and writes one line to the call trace. The interface
// classes turn each of their operations into one call of a helper below.
#pragma once

#include <devaccess/qusbapi.h>

#include <memory>
#include <mutex>
#include <string>

#include "library.h"
#include "module.h"
#include "timeline.h"

namespace m24sim {

class ModuleInterface : public Instance {
public:
    bool ExitReport(std::string& report) override;
    const Config* GetConfig() const override { return config_; }

protected:
    explicit ModuleInterface(Config* config);
    virtual ~ModuleInterface() = default;

    struct Gate {
        Gate() { ExitGate(); }
    };
    struct Guard {
        explicit Guard(ModuleInterface* p)
            : lock(p->mu_), call(p->module_ && timeline::On() ? p->module_->PausedNs() : 0) {}
        Gate gate;  // first: a call at process exit waits before it takes the lock
        std::lock_guard<std::mutex> lock;
        timeline::CallSlice call;  // the call on the timeline, on its module's clock
    };

    template <typename T>
    static bool NotNull(T* p, Error& e) {
        return p != nullptr || Fail(e, ERROR_INVALID_PARAMETER, "Null pointer argument");
    }

    // Injected faults first (every call counts), then the open-module check.
    bool Enter(const char* op, Error& e, bool hasAddress = false, uint32_t address = 0, bool hasValue = false,
               int64_t value = 0);
    // Records a failure for GetLastErrorText and traces the call ("<call> = 0|1").
    QBOOL Finish(bool ok, const Error& e, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void SetLast(const Error& e);

    // What an interface adds before its converters may run (the M840: PREPARE_MODULE).
    virtual bool Ready(Error&) { return true; }
    // Called with the lock held once OpenModule has opened the module of `setup`.
    virtual void Opened(const ModuleSpec&) {}
    // Lines the interface adds to the module's final-state report.
    virtual std::string Extra() const { return ""; }

    // Shared operations, each a whole call (lock, faults, trace).
    QBOOL Open(WORD slot, const char* model);
    QBOOL Close();
    QBOOL Release();  // frees the object
    HANDLE Handle();
    QBOOL Name(char* name);
    QBOOL UsbSpeed(BYTE* speed);
    QBOOL LastErrorText(LAST_ERROR_INFO* info);
    QBOOL Simple(const char* op, bool (Module::*method)(Error&));  // START_/STOP_ADC/DAC
    QBOOL Queue(const char* op, IoRequest* request, bool write);   // ReadData, WriteData
    QBOOL DacSample(WORD sample, WORD channel);
    QBOOL EnableFlashWrite(DWORD enable);
    QBOOL Unused(const char* op);

    Config* config_;
    std::mutex mu_;
    std::unique_ptr<Module> module_;
    Error last_;
    std::string lastReport_;  // the report of the module closed last
};

// The configured module in `slot`, or null.
ModuleSpec* SetupInSlot(Config* config, WORD slot);

}  // namespace m24sim
