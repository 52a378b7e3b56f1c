// The M610 interface object: IQM610's operations on a simulated module, each through the
// shared call frame (lock, injected faults, open check, last error, call trace).
#include "interface.h"

#include <cstdio>
#include <string>

namespace m24sim {
namespace {

// Writes at most the first 16 bytes as uppercase hex without separators, so {0x0A, 0xFF} gives
// "0AFF" and an 18-byte buffer gives 32 digits followed by "...". A count of 0 gives an empty
// string and never reads p; otherwise p must not be null.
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

// IQM610 supplies the interface that programs call, and ModuleInterface the shared frame and
// helpers behind it. Most one-line methods just hand over their own name or model, while the
// longer ones call the engine through module_.
class M610Instance final : public IQM610, public ModuleInterface {
public:
    explicit M610Instance(Config* config) : ModuleInterface(config) {}

    QBOOL QAPI OpenModule(WORD slot) override { return Open(slot, "M610"); }
    QBOOL QAPI CloseModule() override { return Close(); }
    QBOOL QAPI ReleaseInstance() override { return Release(); }
    HANDLE QAPI GetModuleHandle() override { return Handle(); }
    QBOOL QAPI GetModuleName(char* name) override { return Name(name); }
    QBOOL QAPI GetUsbSpeed(BYTE* speed) override { return UsbSpeed(speed); }
    QBOOL QAPI GetLastErrorText(LAST_ERROR_INFO* info) override { return LastErrorText(info); }

    QBOOL QAPI Reserved6() override { return Unused("Reserved6"); }
    QBOOL QAPI Reserved12() override { return Unused("Reserved12"); }
    QBOOL QAPI Reserved13() override { return Unused("Reserved13"); }

    QBOOL QAPI GET_ADC_PARS(ADC_PARS* pars) override {
        // The guard is declared first so that it outlives everything below it, including the
        // Finish call in the return statement.
        Guard g(this);
        Error e;
        // The chain stops at the first failure, so module_ is used only after Enter has succeeded
        // and the pointer has proved not to be null. Finish still runs on failure, so refused
        // calls are recorded too.
        bool ok = Enter("GET_ADC_PARS", e) && NotNull(pars, e) && module_->GetAdcPars(pars, e);
        return Finish(ok, e, "GET_ADC_PARS()");
    }

    QBOOL QAPI SET_ADC_PARS(ADC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("SET_ADC_PARS", e) && NotNull(pars, e);
        // Stays empty for a null record, so that such a call is traced as "SET_ADC_PARS()".
        char args[160] = "";
        if (pars != nullptr) {
            // The text is built before the engine runs, because SetAdcPars can put another rate
            // into the record. The trace thus shows what the program asked for, with only the
            // first entry of the channel list.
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

    // The last argument gives the direction: false for ReadData, true for WriteData.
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
        // Copied before the engine call, which can change DacRate in place. A null record is
        // traced as rate 0.000.
        double rate = pars != nullptr ? pars->DacRate : 0.0;
        bool ok = Enter("SET_DAC_PARS", e) && NotNull(pars, e) && module_->SetDacPars(pars, e);
        return Finish(ok, e, "SET_DAC_PARS(rate=%.3f)", rate);
    }

    QBOOL QAPI DAC_SAMPLE(WORD sample, WORD channel) override { return DacSample(sample, channel); }

    QBOOL QAPI DAC_SAMPLES(short* code0, short* code1) override {
        Guard g(this);
        Error e;
        bool ok = Enter("DAC_SAMPLES", e) && NotNull(code0, e) && NotNull(code1, e) &&
                  module_->DacSamples(*code0, *code1, e);
        // The arguments are evaluated even when the call was refused for a null pointer, so each
        // pointer is tested again here and a missing code shows as 0.
        return Finish(ok, e, "DAC_SAMPLES(code0=%d, code1=%d)", code0 ? *code0 : 0, code1 ? *code1 : 0);
    }

    QBOOL QAPI ENABLE_TTL_OUT(WORD enable) override {
        Guard g(this);
        Error e;
        // After the name and the error come a flag and address, then a flag and value, for
        // matching injected faults. Here there is no address and the value is the raw word:
        // enable=5 is matched and traced as 5, while the engine just gets true.
        bool ok = Enter("ENABLE_TTL_OUT", e, false, 0, true, enable) && module_->EnableTtlOut(enable != 0, e);
        return Finish(ok, e, "ENABLE_TTL_OUT(enable=%u)", static_cast<unsigned>(enable));
    }

    QBOOL QAPI TTL_IN(WORD* value) override {
        Guard g(this);
        Error e;
        bool ok = Enter("TTL_IN", e) && NotNull(value, e) && module_->TtlIn(value, e);
        // The caller's word is read only after success, since on failure the pointer may be null
        // or its target never filled. A failed call is traced as 0x0000.
        return Finish(ok, e, "TTL_IN(value=0x%04X)", ok ? static_cast<unsigned>(*value) : 0u);
    }

    QBOOL QAPI TTL_OUT(WORD value) override {
        Guard g(this);
        Error e;
        bool ok = Enter("TTL_OUT", e, false, 0, true, value) && module_->TtlOut(value, e);
        return Finish(ok, e, "TTL_OUT(value=0x%04X)", static_cast<unsigned>(value));
    }

    QBOOL QAPI ENABLE_FLASH_WRITE(WORD enable) override { return EnableFlashWrite(enable); }

    QBOOL QAPI READ_USER_FLASH(BYTE* buffer) override {
        Guard g(this);
        Error e;
        // No length is passed, so a short buffer can't be detected: the caller must provide
        // UserFlashSize bytes.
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
        // The start address is offered for fault matching but no value, because the data isn't
        // known until the read has been done.
        bool ok = Enter("ReadModuleMemory", e, true, address, false, 0) && NotNull(buffer, e) &&
                  module_->ReadMemory(buffer, count, address, e);
        return Finish(ok, e, "ReadModuleMemory(count=%u, address=0x%04X)", static_cast<unsigned>(count),
                      static_cast<unsigned>(address));
    }

    QBOOL QAPI WriteModuleMemory(BYTE* buffer, WORD count, WORD address) override {
        Guard g(this);
        Error e;
        // Enter runs before the null check, so the first byte may be read only when there is one.
        // Faults are matched on that byte alone: for the data 12 34 (hex) the value is 0x12, and
        // with a null buffer or count 0 there is no value to match.
        bool hasValue = buffer != nullptr && count > 0;
        bool ok = Enter("WriteModuleMemory", e, true, address, hasValue, hasValue ? buffer[0] : 0) && NotNull(buffer, e) &&
                  module_->WriteMemory(buffer, count, address, e);
        // Kept in a local variable so that the pointer from c_str() stays valid while Finish
        // formats the line.
        std::string data = buffer != nullptr ? HexBytes(buffer, count) : "";
        return Finish(ok, e, "WriteModuleMemory(count=%u, address=0x%04X, data=%s)", static_cast<unsigned>(count),
                      static_cast<unsigned>(address), data.c_str());
    }
};

}  // namespace

void* NewM610Instance(Config* config) {
    M610Instance* p = new M610Instance(config);
    // Registration puts the object among those the library can ask for a report at process exit.
    RegisterInstance(p);
    // The cast matters because the class has two bases. A void pointer keeps no type, so it must
    // hold the address of the IQM610 part, which is what the receiver will treat it as.
    return static_cast<IQM610*>(p);
}

}  // namespace m24sim
