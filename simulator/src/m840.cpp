// The M840 interface object and the library's base interface ("Qusbbase").
//
// The M840 shares the module engine with the M610 (memory map, streaming, flash-backed
// state) and differs at the interface: its own operation order, ADC and DAC records with
// module buffer placement, a description with a second processor section, PREPARE_MODULE /
// CHECK_MODULE, and a user flash reached one 16-bit word at a time.
#include "interface.h"

#include "config.h"

#include <devaccess/qusbapi_m840.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace m24sim {
namespace {

// Module memory in 16-bit words that the ADC and DAC buffers share.
constexpr uint32_t kBufferWords = 0x4000;
// The ADC may use words 0 to 0x2FFF (12287) of the shared memory. The last 0x1000 words up to
// kBufferWords can go to the DAC alone.
constexpr uint16_t kAdcBufferMax = 0x3000;
constexpr size_t kProcessorSection = 623;
// The M840 layout is the M610 layout with one processor section inserted where the ADC section
// used to start, so everything behind it moves up: 1232 + 623 = 1855. The offsets here must keep
// that sum, as both description calls copy by them.
constexpr size_t kM610AdcSection = 1232;     // where the ADC section starts in the M610 layout
constexpr size_t kM840Processor2 = 1232;     // the section the M840 adds
constexpr size_t kM840AdcSection = 1855;

// IQM840 is the face programs call, ModuleInterface the call frame behind it. The members at the
// end are read and written with mu_ held, either through a Guard or in Opened, which is called
// under the lock.
class M840Instance final : public IQM840, public ModuleInterface {
public:
    explicit M840Instance(Config* config) : ModuleInterface(config) {}

    QBOOL QAPI OpenModule(WORD slot) override { return Open(slot, "M840"); }
    QBOOL QAPI CloseModule() override { return Close(); }
    QBOOL QAPI ReleaseInstance() override { return Release(); }
    HANDLE QAPI GetModuleHandle() override { return Handle(); }
    QBOOL QAPI GetModuleName(char* name) override { return Name(name); }
    QBOOL QAPI GetUsbSpeed(BYTE* speed) override { return UsbSpeed(speed); }
    QBOOL QAPI GetLastErrorText(LAST_ERROR_INFO* info) override { return LastErrorText(info); }

    // Only sets a flag here; the engine is not involved. The flag lasts until the next open sets
    // it afresh from the configuration. `reserved` is never dereferenced, just traced as null or
    // not.
    QBOOL QAPI PREPARE_MODULE(void* reserved) override {
        Guard g(this);
        Error e;
        bool ok = Enter("PREPARE_MODULE", e);
        if (ok) prepared_ = true;
        return Finish(ok, e, "PREPARE_MODULE(%s)", reserved == nullptr ? "null" : "ptr");
    }

    QBOOL QAPI CHECK_MODULE() override {
        Guard g(this);
        Error e;
        // Enter comes first so that the call counts against the faults even when the module is not
        // prepared, and so that a closed module is reported ahead of an unprepared one.
        bool ok = Enter("CHECK_MODULE", e) && Prepared(e);
        return Finish(ok, e, "CHECK_MODULE()");
    }

    QBOOL QAPI GET_ADC_PARS(M840_ADC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GET_ADC_PARS", e) && NotNull(pars, e) && Prepared(e);
        // The answer comes from the record held here, not from the engine, whose ADC_PARS has no
        // place for the buffer position.
        if (ok) std::memcpy(pars, &adc_, sizeof adc_);
        return Finish(ok, e, "GET_ADC_PARS()");
    }

    // `pars` is both input and output: on success it comes back with the rate the engine settled
    // on and the frame rate derived from it. When the call fails, neither `pars` nor adc_ changes.
    QBOOL QAPI SET_ADC_PARS(M840_ADC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("SET_ADC_PARS", e) && NotNull(pars, e) && Prepared(e);
        // Formatted before any check and before the engine's rate is written back, so the trace
        // shows what the caller asked for, refused calls included.
        char args[200] = "";
        if (pars != nullptr) {
            std::snprintf(args, sizeof args, "clock=%u, count=%u, list=%04X, rate=%.3f, buffer=%u+%u, offset0=%.3f",
                          static_cast<unsigned>(pars->ClockOutputEnable), static_cast<unsigned>(pars->ChannelCount),
                          static_cast<unsigned>(pars->ChannelList[0]), pars->AdcRate,
                          static_cast<unsigned>(pars->AdcBufferStart), static_cast<unsigned>(pars->AdcBufferLength),
                          pars->AdcOffset[0]);
        }
        if (ok && pars->ClockOutputEnable > 1) {
            ok = Fail(e, ERROR_INVALID_PARAMETER, "ClockOutputEnable " + std::to_string(pars->ClockOutputEnable) + " is not 0 or 1");
        }
        // Start and length are judged by where the buffer ends: 0x2000+0x1000 ends exactly at
        // 0x3000 and is accepted, 1+0x3000 is one word too long and is refused.
        if (ok && (pars->AdcBufferLength == 0 || pars->AdcBufferLength > kAdcBufferMax ||
                   static_cast<uint32_t>(pars->AdcBufferStart) + pars->AdcBufferLength > kAdcBufferMax)) {
            ok = Fail(e, ERROR_INVALID_PARAMETER, "ADC buffer " + std::to_string(pars->AdcBufferStart) + "+" +
                                                      std::to_string(pars->AdcBufferLength) + " outside words 0..12287");
        }
        if (ok) {
            // The converter itself runs on the common engine; the record keeps the rest.
            ADC_PARS engine;
            // Fields of the engine's record that the M840 does not fill stay zero. The channel
            // list copy is sized by the engine's array, so the M840 array must be at least as
            // long.
            std::memset(&engine, 0, sizeof engine);
            engine.ClockOutputEnable = pars->ClockOutputEnable;
            engine.ChannelCount = pars->ChannelCount;
            std::memcpy(engine.ChannelList, pars->ChannelList, sizeof engine.ChannelList);
            engine.AdcRate = pars->AdcRate;
            ok = module_->SetAdcPars(&engine, e);
            if (ok) {
                // The order matters: the request is stored whole, then the two rates are replaced,
                // then the result goes back to the caller. With 4 channels at an AdcRate of 100
                // kHz, FrameRate becomes 25 kHz.
                std::memcpy(&adc_, pars, sizeof adc_);
                adc_.AdcRate = engine.AdcRate;
                adc_.FrameRate = engine.AdcRate / engine.ChannelCount;
                std::memcpy(pars, &adc_, sizeof adc_);
            }
        }
        return Finish(ok, e, "SET_ADC_PARS(%s)", args);
    }

    QBOOL QAPI START_ADC() override { return Simple("START_ADC", &Module::StartAdc); }
    QBOOL QAPI STOP_ADC() override { return Simple("STOP_ADC", &Module::StopAdc); }
    QBOOL QAPI START_DAC() override { return Simple("START_DAC", &Module::StartDac); }
    QBOOL QAPI STOP_DAC() override { return Simple("STOP_DAC", &Module::StopDac); }

    QBOOL QAPI ReadData(IoRequest* request) override { return Queue("ReadData", request, false); }
    QBOOL QAPI WriteData(IoRequest* request) override { return Queue("WriteData", request, true); }

    QBOOL QAPI GET_DAC_PARS(M840_DAC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("GET_DAC_PARS", e) && NotNull(pars, e) && Prepared(e);
        if (ok) std::memcpy(pars, &dac_, sizeof dac_);
        return Finish(ok, e, "GET_DAC_PARS()");
    }

    // The DAC's parameters and buffer are taken whether or not a DAC is fitted.
    QBOOL QAPI SET_DAC_PARS(M840_DAC_PARS* pars) override {
        Guard g(this);
        Error e;
        bool ok = Enter("SET_DAC_PARS", e) && NotNull(pars, e) && Prepared(e);
        char args[120] = "";
        if (pars != nullptr) {
            std::snprintf(args, sizeof args, "rate=%.3f, buffer=%u+%u", pars->DacRate,
                          static_cast<unsigned>(pars->DacBufferStart), static_cast<unsigned>(pars->DacBufferLength));
        }
        // Written as a negated "above 0" so that a NaN is refused too; a plain "<= 0" test would
        // let it through. DacBaseRate is divided by 1000 because DacRate is in kHz.
        if (ok && (!(pars->DacRate > 0.0) || pars->DacRate > DacBaseRate / 1000.0)) {
            char text[128];
            std::snprintf(text, sizeof text, "DacRate %g kHz out of range (above 0, at most %g kHz)", pars->DacRate,
                          DacBaseRate / 1000.0);
            ok = Fail(e, ERROR_INVALID_PARAMETER, text);
        }
        // First word behind the ADC buffer. As opened this is 0 + 12288, so a DAC buffer may start
        // at 12288 and hold at most 4096 words; a shorter ADC buffer lets it start lower.
        uint32_t adcEnd = static_cast<uint32_t>(adc_.AdcBufferStart) + adc_.AdcBufferLength;
        if (ok && (pars->DacBufferLength == 0 || pars->DacBufferStart < adcEnd ||
                   static_cast<uint32_t>(pars->DacBufferStart) + pars->DacBufferLength > kBufferWords)) {
            ok = Fail(e, ERROR_INVALID_PARAMETER, "DAC buffer " + std::to_string(pars->DacBufferStart) + "+" +
                                                      std::to_string(pars->DacBufferLength) + " overlaps the ADC buffer or ends past word 16383");
        }
        // Without a DAC the engine is not asked, and the rate is kept exactly as given. With one,
        // the engine's rate goes into `pars` first, so that the copy into dac_ below holds the
        // same value the caller sees.
        if (ok && module_->Setup().dac) {
            DAC_PARS engine;
            std::memset(&engine, 0, sizeof engine);
            engine.DacByte1 = 1;
            engine.DacRate = pars->DacRate;
            ok = module_->SetDacPars(&engine, e);
            if (ok) pars->DacRate = engine.DacRate;
        }
        if (ok) std::memcpy(&dac_, pars, sizeof dac_);
        return Finish(ok, e, "SET_DAC_PARS(%s)", args);
    }

    QBOOL QAPI DAC_SAMPLE(WORD sample, WORD channel) override { return DacSample(sample, channel); }
    QBOOL QAPI ENABLE_FLASH_WRITE(DWORD enable) override { return EnableFlashWrite(enable); }

    // The user flash as 256 little-endian words.
    QBOOL QAPI READ_FLASH_WORD(WORD address, WORD* word) override {
        Guard g(this);
        Error e;
        BYTE flash[UserFlashSize];
        // The word address is handed to the fault matching as the call's value, not as a memory
        // address, so a fault entry selects a word by its value. FlashWord must pass before
        // `address` is used as an index below.
        bool ok = Enter("READ_FLASH_WORD", e, false, 0, true, address) && NotNull(word, e) && FlashWord(address, e) &&
                  module_->ReadUserFlash(flash, e);
        // Low byte first: word 3 is bytes 6 and 7, and 0x34, 0x12 there read as 0x1234.
        if (ok) *word = static_cast<WORD>(flash[2 * address] | (flash[2 * address + 1] << 8));
        // `word` may be null or unwritten after a failure, so it is read for the trace only on
        // success.
        return Finish(ok, e, "READ_FLASH_WORD(address=%u, word=0x%04X)", static_cast<unsigned>(address),
                      ok ? static_cast<unsigned>(*word) : 0u);
    }

    // The engine takes the user flash as a whole, so one word is written by reading everything,
    // changing two bytes and writing everything back. The Guard spans both steps; otherwise two
    // calls on this object could each undo the other's word.
    QBOOL QAPI WRITE_FLASH_WORD(WORD address, WORD word) override {
        Guard g(this);
        Error e;
        BYTE flash[UserFlashSize];
        bool ok = Enter("WRITE_FLASH_WORD", e, false, 0, true, address) && FlashWord(address, e) &&
                  module_->ReadUserFlash(flash, e);
        if (ok) {
            flash[2 * address] = static_cast<BYTE>(word & 0xFF);
            flash[2 * address + 1] = static_cast<BYTE>(word >> 8);
            ok = module_->WriteUserFlash(flash, e);
        }
        return Finish(ok, e, "WRITE_FLASH_WORD(address=%u, word=0x%04X)", static_cast<unsigned>(address),
                      static_cast<unsigned>(word));
    }

    // The engine keeps the description in the M610 layout; the M840 adds its second
    // processor section, held here.
    QBOOL QAPI GET_MODULE_DESCRIPTION(M840_MODULE_DESCRIPTION* d) override {
        Guard g(this);
        Error e;
        auto engine = std::make_unique<MODULE_DESCRIPTION>();
        bool ok = Enter("GET_MODULE_DESCRIPTION", e) && NotNull(d, e) && module_->Description(engine.get(), e);
        if (ok) {
            BYTE* to = reinterpret_cast<BYTE*>(d);
            const BYTE* from = reinterpret_cast<const BYTE*>(engine.get());
            // Three pieces: bytes 0..1231 are the same in both layouts, 1232..1854 come from
            // processor2_, and the engine's bytes from 1232 to its end land at 1855.
            std::memcpy(to, from, kM610AdcSection);
            std::memcpy(to + kM840Processor2, processor2_, kProcessorSection);
            std::memcpy(to + kM840AdcSection, from + kM610AdcSection, sizeof(MODULE_DESCRIPTION) - kM610AdcSection);
        }
        return Finish(ok, e, "GET_MODULE_DESCRIPTION()");
    }

    // The reverse of GET_MODULE_DESCRIPTION: the second processor section is cut out and the rest
    // closed up into the M610 layout for the engine.
    QBOOL QAPI WRITE_MODULE_DESCRIPTION(M840_MODULE_DESCRIPTION* d) override {
        Guard g(this);
        Error e;
        auto engine = std::make_unique<MODULE_DESCRIPTION>();
        bool ok = Enter("WRITE_MODULE_DESCRIPTION", e) && NotNull(d, e);
        if (ok) {
            BYTE* to = reinterpret_cast<BYTE*>(engine.get());
            const BYTE* from = reinterpret_cast<const BYTE*>(d);
            std::memcpy(to, from, kM610AdcSection);
            std::memcpy(to + kM610AdcSection, from + kM840AdcSection, sizeof(MODULE_DESCRIPTION) - kM610AdcSection);
            ok = module_->StoreDescription(engine.get(), e);
            // Kept only once the engine has stored its part, so a refused write leaves both parts
            // as they were. This section is not handed to the engine; the next open fills it anew.
            if (ok) std::memcpy(processor2_, from + kM840Processor2, kProcessorSection);
        }
        return Finish(ok, e, "WRITE_MODULE_DESCRIPTION()");
    }

    QBOOL QAPI Reserved6() override { return Unused("Reserved6"); }
    QBOOL QAPI Reserved8() override { return Unused("Reserved8"); }
    QBOOL QAPI Reserved11() override { return Unused("Reserved11"); }
    QBOOL QAPI Reserved16() override { return Unused("Reserved16"); }
    QBOOL QAPI Reserved17() override { return Unused("Reserved17"); }
    QBOOL QAPI Reserved25() override { return Unused("Reserved25"); }
    QBOOL QAPI Reserved26() override { return Unused("Reserved26"); }
    QBOOL QAPI Reserved27() override { return Unused("Reserved27"); }

private:
    // The state a freshly opened M840 reports: one channel at 100 kHz, the whole ADC buffer,
    // the DAC buffer behind it, and the module prepared or not as configured.
    void Opened(const ModuleSpec& setup) override {
        // Overwrites whatever an earlier open left in this object. The lock is already held, so a
        // Guard here would deadlock.
        prepared_ = setup.prepared;
        std::memset(&adc_, 0, sizeof adc_);
        adc_.AdcDword0 = 0x0840;
        adc_.AdcWords12[0] = 1;
        adc_.ChannelCount = 1;
        adc_.AdcRate = 100.0;
        adc_.FrameRate = 100.0;
        adc_.AdcBufferLength = kAdcBufferMax;
        for (int i = 0; i < 4; i++) adc_.AdcScale[i] = 1.0;
        std::memset(&dac_, 0, sizeof dac_);
        dac_.DacRate = 100.0;
        // Directly behind the ADC buffer: 12288 + 2048 ends at 14336, within the 16384 shared
        // words, so the opening state satisfies the checks in SET_DAC_PARS.
        dac_.DacBufferStart = kAdcBufferMax;
        dac_.DacBufferLength = 0x0800;
        // A whole zeroed description is built just to fill the section through its named fields;
        // then only its 623 bytes are kept. Copying one character less than the field holds leaves
        // the version text terminated.
        auto d = std::make_unique<M840_MODULE_DESCRIPTION>();
        d->Processor2Present = 1;
        d->Processor2ClockKHz = setup.clockKHz;
        std::strncpy(d->Processor2FirmwareVersion, setup.firmwareText.c_str(), sizeof d->Processor2FirmwareVersion - 1);
        std::memcpy(processor2_, reinterpret_cast<const BYTE*>(d.get()) + kM840Processor2, kProcessorSection);
    }

    std::string Extra() const override {
        // With five-digit buffer values the text takes 105 characters, so 160 leaves room; enlarge
        // it when adding lines, since snprintf cuts off the rest silently.
        char buf[160];
        std::snprintf(buf, sizeof buf, "prepared=%d\nadc_buffer_start=%u\nadc_buffer_length=%u\ndac_buffer_start=%u\ndac_buffer_length=%u\n",
                      prepared_ ? 1 : 0, static_cast<unsigned>(adc_.AdcBufferStart),
                      static_cast<unsigned>(adc_.AdcBufferLength), static_cast<unsigned>(dac_.DacBufferStart),
                      static_cast<unsigned>(dac_.DacBufferLength));
        return buf;
    }

    bool Prepared(Error& e) {
        return prepared_ || Fail(e, ERROR_NOT_READY, "The module is not prepared (PREPARE_MODULE first)");
    }
    // Hooks the same test into the shared helpers, which know nothing of PREPARE_MODULE.
    bool Ready(Error& e) override { return Prepared(e); }

    static bool FlashWord(WORD address, Error& e) {
        return address < UserFlashSize / 2 ||
               Fail(e, ERROR_INVALID_PARAMETER, "Flash word " + std::to_string(address) + " does not exist (0..255)");
    }

    bool prepared_ = false;
    M840_ADC_PARS adc_{};
    M840_DAC_PARS dac_{};
    BYTE processor2_[kProcessorSection] = {};
};

// The base interface: looks into a slot and names the model there, without opening the
// module itself. Its calls are traced and faulted as "Qusbbase::<operation>".
class BaseInstance final : public IQUSBBASE {
public:
    explicit BaseInstance(Config* config) : config_(config) {}

    QBOOL QAPI OpenModule(WORD slot) override {
        // Waits before taking mu_, so that a call arriving at process exit does not hold the lock
        // while it waits.
        ExitGate();
        std::lock_guard<std::mutex> lock(mu_);
        timeline::CallSlice slice;
        // Cleared first, so a failed open leaves no module selected, even if one was before.
        open_ = nullptr;
        // Looked up ahead of the fault check so that the module's own fault entries count this
        // call too; for an empty slot only the library's entries do.
        ModuleSpec* setup = SetupInSlot(config_, slot);
        Error e;
        bool ok = !Injected(config_, setup, "Qusbbase::OpenModule", false, 0, true, slot, e);
        if (ok && slot > LastSlot) ok = Fail(e, ERROR_INVALID_PARAMETER, "Slot " + std::to_string(slot) + " does not exist (0..126)");
        else if (ok && setup == nullptr) ok = Fail(e, ERROR_DEVICE_NOT_CONNECTED, "No module answers in slot " + std::to_string(slot));
        if (ok) open_ = setup;
        TraceCall("Qusbbase::OpenModule(slot=%u) = %d", static_cast<unsigned>(slot), ok ? 1 : 0);
        return ok ? TRUE : FALSE;
    }

    QBOOL QAPI CloseModule() override {
        ExitGate();
        std::lock_guard<std::mutex> lock(mu_);
        timeline::CallSlice slice;
        Error e;
        // The fault check runs first, so the call counts even with nothing open; a null open_ then
        // simply adds no module entries.
        bool ok = !Injected(config_, open_, "Qusbbase::CloseModule", false, 0, false, 0, e) && open_ != nullptr;
        if (ok) open_ = nullptr;
        TraceCall("Qusbbase::CloseModule() = %d", ok ? 1 : 0);
        return ok ? TRUE : FALSE;
    }

    QBOOL QAPI Reserved2() override { return FALSE; }
    QBOOL QAPI Reserved3() override { return FALSE; }

    QBOOL QAPI GetModuleName(char* name) override {
        ExitGate();
        std::lock_guard<std::mutex> lock(mu_);
        timeline::CallSlice slice;
        Error e;
        bool ok = !Injected(config_, open_, "Qusbbase::GetModuleName", false, 0, false, 0, e) && open_ != nullptr &&
                  name != nullptr;
        // The caller's buffer must hold 16 bytes: up to 15 characters and the terminator, longer
        // names being cut. A module without a configured name answers with its model.
        if (ok) std::snprintf(name, 16, "%s", open_->name.empty() ? open_->model.c_str() : open_->name.c_str());
        TraceCall("Qusbbase::GetModuleName(name=\"%s\") = %d", ok ? name : "", ok ? 1 : 0);
        return ok ? TRUE : FALSE;
    }

private:
    // The configuration current when the object was created; a later reload does not change it.
    // Loaded configurations are kept until the process ends, so this pointer and open_ stay valid.
    Config* config_;
    std::mutex mu_;
    ModuleSpec* open_ = nullptr;
};

}  // namespace

void* NewM840Instance(Config* config) {
    M840Instance* p = new M840Instance(config);
    RegisterInstance(p);
    // Converted to the interface before it becomes a void pointer: the two bases lie at different
    // addresses, and the caller can only turn the pointer back into an IQM840.
    return static_cast<IQM840*>(p);
}

// The base interface lives as long as the process: programs never release it.
void* NewBaseInstance(Config* config) {
    // Not registered as an Instance, so it adds nothing to the final-state report.
    return static_cast<IQUSBBASE*>(new BaseInstance(config));
}

}  // namespace m24sim
