// The M610 and M840 adapters behind ICM24.
#include "m24_adapters.h"

#include <cmath>
#include <cstring>
#include <new>

// Both pointers stay null until f_LoadQusbapi binds them. The adapter constructors read them once,
// so the library has to be loaded before an adapter is created; one built earlier keeps version 0
// and a null interface, and its OpenModule returns 0.
PFN_GetDllVersion pGetDllVersion = nullptr;
PFN_CreateQInstance pCreateQInstance = nullptr;

namespace {

// Upper limit for channel-table copies: SET_ADC_PARS refuses a larger count from the caller, while
// a larger count reported by the library is clamped by f_EntriesOf.
constexpr uint16_t MaxChannels = 128;

// Names compare like the library's short model names: ignoring ASCII case.
bool f_SameNameIgnoringCase(const char* a, const char* b) {
    // The terminators take part in the comparison, so a prefix does not match: "M610" equals
    // "m610", but "M61" against "m610" ends with 0 against '0' and gives false.
    for (;; a++, b++) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

DWORD f_LibraryVersion() { return pGetDllVersion != nullptr ? pGetDllVersion() : 0; }

// The result is untyped. Each constructor casts it to the interface that belongs to the name it
// passes, so the name and the cast must be changed together.
LPVOID f_CreateLibraryInterface(const char* name) {
    return pCreateQInstance != nullptr ? pCreateQInstance(name) : nullptr;
}

// Number of channel-table entries that may be copied for a count.
uint16_t f_EntriesOf(uint16_t count) { return count < MaxChannels ? count : MaxChannels; }

// M840 module ADC buffer length in words for the applied frame rate and channel count:
// twice 100 ms worth of samples, rounded down to 32 words, at least 64, at most 12288.
WORD f_M840AdcBufferLength(double frameRateKHz, uint16_t channelCount) {
    // kHz times 100 ms gives frames, and times the channel count gives samples. For 1 kHz and 5
    // channels that is 500, rounded down to 480 and doubled to a length of 960.
    double product = 100.0 * frameRateKHz * channelCount;
    // Rates whose product does not fit 16 bits saturate (the buffer is at its cap there).
    uint16_t x;
    // The range is tested before the cast because converting a double outside the uint16_t range
    // is undefined. The negated test sends NaN here too, since a comparison with NaN is false.
    if (!(product > 0.0)) x = 0;  // also NaN
    else if (product >= 65535.0) x = 65535;
    else x = static_cast<uint16_t>(std::trunc(product));
    // Clearing the low five bits gives a multiple of 32. A product below 32 becomes 0 here and is
    // raised to 32 by the next step, which yields the minimum length of 64.
    x = static_cast<uint16_t>(x & ~31u);
    if (x < 32) x = 32;
    // The doubling is done in unsigned int, so it cannot wrap before the comparison: the saturated
    // 65535 has become 65504, doubles to 131008 and is replaced by the cap.
    return 2u * x < M840AdcBufferMax ? static_cast<WORD>(2u * x) : M840AdcBufferMax;
}

}  // namespace

// The caller owns the adapter and gives it up through ReleaseInstance. Null means an unknown name
// or a failed allocation; a library interface that could not be created shows up later, when
// OpenModule returns 0.
ICM24* CreateAdapterInstance(const char* name) {
    if (name == nullptr) return nullptr;
    if (f_SameNameIgnoringCase(name, "m610")) return new (std::nothrow) TCM610();
    if (f_SameNameIgnoringCase(name, "m840")) return new (std::nothrow) TCM840();
    return nullptr;
}

// ---- TCM610 -------------------------------------------------------------------------

TCM610::TCM610() {
    DllVersion = 0;
    pModule = nullptr;
    // An empty description makes DeviceNameOk and DacUsable false. Methods guarded by them
    // therefore return before they touch pModule, until a description has been read or written
    // through a non-null interface.
    memset(&Description, 0, sizeof Description);
    memset(&AdcPars, 0, sizeof AdcPars);
    memset(&DacPars, 0, sizeof DacPars);
    memset(AdcOffset, 0, sizeof AdcOffset);
    memset(AdcScale, 0, sizeof AdcScale);
    memset(DacOffset, 0, sizeof DacOffset);
    memset(DacScale, 0, sizeof DacScale);
    DllVersion = f_LibraryVersion();
    pModule = static_cast<IQM610*>(f_CreateLibraryInterface("m610"));
}

bool TCM610::DeviceNameOk() const {
    // The field size bounds the comparison, so a name that fills the field without a terminator is
    // not read past its end.
    return strncmp(Description.DeviceName, "M24-610", sizeof Description.DeviceName) == 0;
}

bool TCM610::DacUsable() const {
    // Revision 'B' passes and 'A' does not. The cast keeps a byte of 0x80 or more from comparing
    // as negative where char is signed.
    return Description.DacInstalled != 0 && static_cast<unsigned char>(Description.Revision) > 'A';
}

// Opens the slot, caches the description, then applies the start-up settings to the ADC and, if
// usable, the DAC. The description must come first because the calibration values and the DAC
// decision are taken from it.
QBOOL TCM610::OpenModule(WORD slot) {
    if (DllVersion != ClockDllVersion || pModule == nullptr) return 0;
    if (!pModule->OpenModule(slot)) return 0;
    if (!pModule->GET_MODULE_DESCRIPTION(&Description)) return 0;
    // The current parameters are read before they are changed, so a field not assigned below, such
    // as AdcReal288, goes back with the value the library reported.
    if (!pModule->GET_ADC_PARS(&AdcPars)) return 0;
    // Start-up settings: four channels at 100 kHz, clock output off.
    AdcPars.AdcWord0 = 0;
    AdcPars.ClockOutputEnable = 0;
    AdcPars.AdcWord4 = 0;
    AdcPars.ChannelCount = 4;
    // The entries become 0x40 to 0x43. The main program later replaces them with 0 to 3 through
    // SET_ADC_PARS.
    for (WORD i = 0; i < 4; i++) AdcPars.ChannelList[i] = static_cast<uint16_t>(i | 0x40);
    AdcPars.AdcRate = 100.0;
    AdcPars.AdcReal280 = 0.0;
    if (!pModule->SET_ADC_PARS(&AdcPars)) return 0;
    // The coefficients stay in the adapter, where GET_ADC_PARS picks them up. A caller that reads
    // the parameters, edits a few and sets them again thus hands the calibration back unchanged.
    for (int i = 0; i < 4; i++) {
        AdcOffset[i] = Description.AdcOffsetCalibration[i];
        AdcScale[i] = Description.AdcScaleCalibration[i];
    }
    // A module without a usable DAC still opens successfully; its DAC parameters and coefficients
    // keep the zeros from the constructor.
    if (!DacUsable()) return 1;
    if (!pModule->GET_DAC_PARS(&DacPars)) return 0;
    DacPars.DacByte0 = 0;
    DacPars.DacByte1 = 1;
    DacPars.DacRate = 100.0;
    if (!pModule->SET_DAC_PARS(&DacPars)) return 0;
    for (int i = 0; i < 2; i++) {
        DacOffset[i] = Description.DacOffsetCalibration[i];
        DacScale[i] = Description.DacScaleCalibration[i];
    }
    return 1;
}

QBOOL TCM610::CloseModule() { return pModule != nullptr ? pModule->CloseModule() : 0; }

// The adapter deletes itself, so it must have been created with new, and the caller has to drop
// its pointer afterwards, as ExitProgram does. The result is saved first because no member may be
// read after the delete.
QBOOL TCM610::ReleaseInstance() {
    QBOOL result = pModule != nullptr ? pModule->ReleaseInstance() : 1;
    delete this;
    return result;
}

HANDLE TCM610::GetModuleHandle() {
    return pModule != nullptr ? pModule->GetModuleHandle() : INVALID_HANDLE_VALUE;
}

QBOOL TCM610::GetModuleName(char* name) { return pModule != nullptr ? pModule->GetModuleName(name) : 0; }

QBOOL TCM610::GetUsbSpeed(BYTE* speed) { return pModule != nullptr ? pModule->GetUsbSpeed(speed) : 0; }

// Without an interface, info is left untouched. ExitProgram presets ErrorCode to 100 and can so
// tell that there is no text to print.
QBOOL TCM610::GetLastErrorText(LAST_ERROR_INFO* info) {
    return pModule != nullptr ? pModule->GetLastErrorText(info) : 0;
}

QBOOL TCM610::GET_ADC_PARS(M24_ADC_PARS* pars) {
    if (pars == nullptr) return 0;
    // This check also protects the pModule calls below: the name can match only after a
    // description has passed through a non-null interface.
    if (!DeviceNameOk()) return 0;
    if (!pModule->GET_ADC_PARS(&AdcPars)) return 0;
    pars->ClockOutputEnable = AdcPars.ClockOutputEnable;
    pars->ChannelCount = AdcPars.ChannelCount;
    // The count is passed on unclamped while the copy stops at the table size: for a reported
    // count of 200, pars receives 200 but entries 0 to 127 only.
    for (uint16_t i = 0; i < f_EntriesOf(AdcPars.ChannelCount); i++) pars->ChannelList[i] = AdcPars.ChannelList[i];
    pars->AdcRate = AdcPars.AdcRate;
    pars->AdcReal2 = AdcPars.AdcReal280;
    pars->FrameRate = AdcPars.AdcReal288;
    for (int i = 0; i < 4; i++) {
        pars->AdcOffset[i] = AdcOffset[i];
        pars->AdcScale[i] = AdcScale[i];
    }
    return 1;
}

QBOOL TCM610::SET_ADC_PARS(M24_ADC_PARS* pars) {
    if (pars == nullptr) return 0;
    if (!DeviceNameOk()) return 0;
    // Tested before the first assignment, so a refused count leaves the cached parameters as they
    // were.
    if (pars->ChannelCount > MaxChannels) return 0;  // more than the channel table holds
    AdcPars.AdcWord0 = 0;
    AdcPars.ClockOutputEnable = pars->ClockOutputEnable;
    AdcPars.AdcWord4 = 0;
    AdcPars.ChannelCount = pars->ChannelCount;
    for (uint16_t i = 0; i < pars->ChannelCount; i++) AdcPars.ChannelList[i] = pars->ChannelList[i];
    AdcPars.AdcRate = pars->AdcRate;
    AdcPars.AdcReal280 = pars->AdcReal2;
    AdcPars.AdcReal288 = pars->FrameRate;
    // The M610 takes no coefficients: they are only kept here.
    for (int i = 0; i < 4; i++) {
        AdcOffset[i] = pars->AdcOffset[i];
        AdcScale[i] = pars->AdcScale[i];
    }
    if (!pModule->SET_ADC_PARS(&AdcPars)) return 0;
    // pars is an in-out argument: it now takes what the library call left in AdcPars.
    // ServiceReadThread relies on the returned AdcRate for its time-out: at 400 kHz, 65536 samples
    // give 163.84 ms plus 1000 ms, cut to 1163.
    pars->ClockOutputEnable = AdcPars.ClockOutputEnable;
    pars->ChannelCount = AdcPars.ChannelCount;
    for (uint16_t i = 0; i < f_EntriesOf(AdcPars.ChannelCount); i++) pars->ChannelList[i] = AdcPars.ChannelList[i];
    pars->AdcRate = AdcPars.AdcRate;
    pars->AdcReal2 = AdcPars.AdcReal280;
    pars->FrameRate = AdcPars.AdcReal288;
    return 1;
}

QBOOL TCM610::START_ADC() { return pModule != nullptr ? pModule->START_ADC() : 0; }

QBOOL TCM610::STOP_ADC() { return pModule != nullptr ? pModule->STOP_ADC() : 0; }

QBOOL TCM610::ReadData(IoRequest* request) { return pModule != nullptr ? pModule->ReadData(request) : 0; }

QBOOL TCM610::GET_DAC_PARS(M24_DAC_PARS* pars) {
    if (pars == nullptr) return 0;
    if (!DeviceNameOk()) return 0;
    if (DacUsable()) {
        if (!pModule->GET_DAC_PARS(&DacPars)) return 0;
        pars->DacRate = DacPars.DacRate;
    } else {
        // A missing or unusable DAC is reported as rate 0.0 with a success result, so the caller
        // has to look at the rate and not at the return value.
        pars->DacRate = 0.0;
    }
    for (int i = 0; i < 2; i++) {
        pars->DacOffset[i] = DacOffset[i];
        pars->DacScale[i] = DacScale[i];
    }
    return 1;
}

QBOOL TCM610::SET_DAC_PARS(M24_DAC_PARS* pars) {
    if (pars == nullptr) return 0;
    // The coefficients are stored before the DAC is checked, so GET_DAC_PARS returns them even
    // where no DAC is usable. They are not sent to the module.
    for (int i = 0; i < 2; i++) {
        DacOffset[i] = pars->DacOffset[i];
        DacScale[i] = pars->DacScale[i];
    }
    if (!DacUsable()) {
        pars->DacRate = 0.0;
        return 1;
    }
    // Only the rate is replaced; DacByte0 and DacByte1 keep the values chosen in OpenModule.
    DacPars.DacRate = pars->DacRate;
    if (!pModule->SET_DAC_PARS(&DacPars)) return 0;
    pars->DacRate = DacPars.DacRate;
    return 1;
}

QBOOL TCM610::START_DAC() {
    // With no usable DAC there is nothing to start, and that counts as success. The same test
    // keeps a null pModule from being used.
    if (!DacUsable()) return 1;
    return pModule->START_DAC();
}

QBOOL TCM610::STOP_DAC() {
    if (!DacUsable()) return 1;
    return pModule->STOP_DAC();
}

QBOOL TCM610::WriteData(IoRequest* request) { return pModule != nullptr ? pModule->WriteData(request) : 0; }

QBOOL TCM610::DAC_SAMPLE_PAIR(WORD first, WORD second) {
    // This looks at the installed flag alone, without the revision test of DacUsable, and a
    // missing DAC is a failure here. The samples go out in two calls, so the first is already sent
    // if the second fails.
    if (Description.DacInstalled == 0) return 0;
    if (!pModule->DAC_SAMPLE(first, 0)) return 0;
    return pModule->DAC_SAMPLE(second, 1);
}

QBOOL TCM610::ENABLE_FLASH_WRITE(DWORD enable) {
    if (pModule == nullptr) return 0;
    // The M610 takes a 16-bit switch; any non-zero 32-bit switch stays on.
    return pModule->ENABLE_FLASH_WRITE(static_cast<WORD>(enable != 0 && (enable & 0xFFFF) == 0 ? 1 : enable));
}

QBOOL TCM610::READ_USER_FLASH(void* buffer) {
    return pModule != nullptr ? pModule->READ_USER_FLASH(static_cast<BYTE*>(buffer)) : 0;
}

QBOOL TCM610::WRITE_USER_FLASH(void* buffer) {
    return pModule != nullptr ? pModule->WRITE_USER_FLASH(static_cast<BYTE*>(buffer)) : 0;
}

QBOOL TCM610::GET_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) {
    if (description == nullptr || pModule == nullptr) return 0;
    // The cached Description is refreshed as well, and with it the answers of DeviceNameOk and
    // DacUsable.
    if (!pModule->GET_MODULE_DESCRIPTION(&Description)) return 0;
    // The two structures are copied by byte offset because the M610 layout lacks the second
    // processor section. Apart from the presence word, that section of the caller's structure
    // keeps its previous contents.
    BYTE* to = reinterpret_cast<BYTE*>(description);
    const BYTE* from = reinterpret_cast<const BYTE*>(&Description);
    // Module, second and processor sections sit at the same offsets.
    memcpy(to, from, M24Section::Processor2);
    // The M610 has no second processor: only its presence word is written.
    description->Processor2Present = 0;
    // ADC, DAC and last sections move behind the second processor section.
    memcpy(to + M24Section::Adc, from + M24Section::M610Adc, M24Section::M610End - M24Section::M610Adc);
    return 1;
}

QBOOL TCM610::WRITE_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) {
    if (description == nullptr || pModule == nullptr) return 0;
    BYTE* to = reinterpret_cast<BYTE*>(&Description);
    const BYTE* from = reinterpret_cast<const BYTE*>(description);
    // The reverse of GET_MODULE_DESCRIPTION: the sections before the second processor keep their
    // offsets, the ones behind it move down to M610Adc, and the second processor section is
    // dropped.
    memcpy(to, from, M24Section::Processor2);
    memcpy(to + M24Section::M610Adc, from + M24Section::Adc, M24Section::M610End - M24Section::M610Adc);
    return pModule->WRITE_MODULE_DESCRIPTION(&Description);
}

// ---- TCM840 -------------------------------------------------------------------------

TCM840::TCM840() {
    DllVersion = 0;
    pModule = nullptr;
    memset(&Description, 0, sizeof Description);
    // The M840 parameter structure has its own ADC coefficients, so this class needs separate
    // arrays for the DAC ones only.
    memset(&AdcPars, 0, sizeof AdcPars);
    memset(&DacPars, 0, sizeof DacPars);
    memset(DacOffset, 0, sizeof DacOffset);
    memset(DacScale, 0, sizeof DacScale);
    DllVersion = f_LibraryVersion();
    pModule = static_cast<IQM840*>(f_CreateLibraryInterface("m840"));
}

bool TCM840::DeviceNameOk() const {
    return strncmp(Description.DeviceName, "M24-840", sizeof Description.DeviceName) == 0;
}

QBOOL TCM840::OpenModule(WORD slot) {
    if (DllVersion != ClockDllVersion || pModule == nullptr) return 0;
    if (!pModule->OpenModule(slot)) return 0;
    // A module that is not ready, or whose description cannot be read yet, is prepared first.
    if (pModule->GET_MODULE_DESCRIPTION(&Description)) {
        // The check is repeated after PREPARE_MODULE because a successful preparation alone is not
        // taken as proof that the module is ready.
        if (!pModule->CHECK_MODULE()) {
            if (!pModule->PREPARE_MODULE(nullptr)) return 0;
            if (!pModule->CHECK_MODULE()) return 0;
        }
    } else {
        if (!pModule->PREPARE_MODULE(nullptr)) return 0;
        if (!pModule->CHECK_MODULE()) return 0;
        // The first attempt to read the description failed, so it is read again after the
        // preparation; the name check and the calibration values below depend on it.
        if (!pModule->GET_MODULE_DESCRIPTION(&Description)) return 0;
    }
    LAST_ERROR_INFO scratch;
    // The text is thrown away. Otherwise an error that the preparation has already overcome could
    // be printed by ExitProgram beside a later, unrelated message.
    pModule->GetLastErrorText(&scratch);  // clears the library's error left by the steps above
    if (!pModule->GET_ADC_PARS(&AdcPars)) return 0;
    // Start-up settings: four channels at 100 kHz, clock output off, the whole ADC buffer.
    AdcPars.AdcDword4 = 1;
    AdcPars.ClockOutputEnable = 0;
    AdcPars.AdcWord10 = 0;
    AdcPars.ChannelCount = 4;
    for (WORD i = 0; i < 4; i++) AdcPars.ChannelList[i] = static_cast<uint16_t>(i | 0x40);
    AdcPars.AdcRate = 100.0;
    AdcPars.AdcReal2 = 0.0;
    AdcPars.AdcBufferStart = 0;
    AdcPars.AdcBufferLength = M840AdcBufferMax;
    // Unlike on the M610, the calibration is part of the parameters, so it must be filled in
    // before SET_ADC_PARS sends them to the module.
    for (int i = 0; i < 4; i++) {
        AdcPars.AdcOffset[i] = Description.AdcOffsetCalibration[i];
        AdcPars.AdcScale[i] = Description.AdcScaleCalibration[i];
    }
    if (!pModule->SET_ADC_PARS(&AdcPars)) return 0;
    // The DAC is configured whether the description reports one or not.
    if (!pModule->GET_DAC_PARS(&DacPars)) return 0;
    DacPars.DacRate = 100.0;
    // The DAC buffer begins where the largest ADC buffer ends. As the ADC buffer starts at 0 and
    // its length is capped at M840AdcBufferMax, resizing it in SET_ADC_PARS cannot reach the DAC
    // part.
    DacPars.DacBufferStart = M840AdcBufferMax;
    DacPars.DacBufferLength = M840DacBufferLength;
    if (!pModule->SET_DAC_PARS(&DacPars)) return 0;
    for (int i = 0; i < 2; i++) {
        DacOffset[i] = Description.DacOffsetCalibration[i];
        DacScale[i] = Description.DacScaleCalibration[i];
    }
    return 1;
}

QBOOL TCM840::CloseModule() { return pModule != nullptr ? pModule->CloseModule() : 0; }

QBOOL TCM840::ReleaseInstance() {
    QBOOL result = pModule != nullptr ? pModule->ReleaseInstance() : 1;
    // As in TCM610, the object is gone after this line, hence the result saved before it.
    delete this;
    return result;
}

HANDLE TCM840::GetModuleHandle() {
    return pModule != nullptr ? pModule->GetModuleHandle() : INVALID_HANDLE_VALUE;
}

QBOOL TCM840::GetModuleName(char* name) { return pModule != nullptr ? pModule->GetModuleName(name) : 0; }

QBOOL TCM840::GetUsbSpeed(BYTE* speed) { return pModule != nullptr ? pModule->GetUsbSpeed(speed) : 0; }

QBOOL TCM840::GetLastErrorText(LAST_ERROR_INFO* info) {
    return pModule != nullptr ? pModule->GetLastErrorText(info) : 0;
}

QBOOL TCM840::GET_ADC_PARS(M24_ADC_PARS* pars) {
    if (pars == nullptr) return 0;
    if (!DeviceNameOk()) return 0;
    if (!pModule->GET_ADC_PARS(&AdcPars)) return 0;
    // Only 0 and 1 are passed on as clock settings; a reported 2, for example, is returned as 0.
    // SET_ADC_PARS applies the same rule to the caller's value.
    pars->ClockOutputEnable = AdcPars.ClockOutputEnable > 1 ? 0 : AdcPars.ClockOutputEnable;
    pars->ChannelCount = AdcPars.ChannelCount;
    for (uint16_t i = 0; i < f_EntriesOf(AdcPars.ChannelCount); i++) pars->ChannelList[i] = AdcPars.ChannelList[i];
    pars->AdcRate = AdcPars.AdcRate;
    pars->AdcReal2 = AdcPars.AdcReal2;
    pars->FrameRate = AdcPars.FrameRate;
    for (int i = 0; i < 4; i++) {
        pars->AdcOffset[i] = AdcPars.AdcOffset[i];
        pars->AdcScale[i] = AdcPars.AdcScale[i];
    }
    return 1;
}

QBOOL TCM840::SET_ADC_PARS(M24_ADC_PARS* pars) {
    if (pars == nullptr) return 0;
    if (!DeviceNameOk()) return 0;
    if (pars->ChannelCount > MaxChannels) return 0;  // more than the channel table holds
    AdcPars.AdcDword4 = 1;
    AdcPars.AdcWord10 = 0;
    AdcPars.ClockOutputEnable = pars->ClockOutputEnable > 1 ? 0 : pars->ClockOutputEnable;
    AdcPars.ChannelCount = pars->ChannelCount;
    for (uint16_t i = 0; i < pars->ChannelCount; i++) AdcPars.ChannelList[i] = pars->ChannelList[i];
    AdcPars.AdcRate = pars->AdcRate;
    AdcPars.AdcReal2 = pars->AdcReal2;
    AdcPars.FrameRate = pars->FrameRate;
    for (int i = 0; i < 4; i++) {
        AdcPars.AdcOffset[i] = pars->AdcOffset[i];
        AdcPars.AdcScale[i] = pars->AdcScale[i];
    }
    // The first call goes out with the previous buffer length, because the length depends on the
    // frame rate and channel count that this call leaves in AdcPars.
    if (!pModule->SET_ADC_PARS(&AdcPars)) return 0;
    // Size the module's ADC buffer from what the module applied.
    WORD length = f_M840AdcBufferLength(AdcPars.FrameRate, AdcPars.ChannelCount);
    // A second call is made only for a changed length. At 10 kHz and 4 channels the product 4000
    // gives 8000, which differs from the 12288 set in OpenModule; at 100 kHz the cap applies and
    // the length stays.
    if (length != AdcPars.AdcBufferLength) {
        AdcPars.AdcBufferLength = length;
        if (!pModule->SET_ADC_PARS(&AdcPars)) return 0;
    }
    pars->ClockOutputEnable = AdcPars.ClockOutputEnable;
    pars->ChannelCount = AdcPars.ChannelCount;
    for (uint16_t i = 0; i < f_EntriesOf(AdcPars.ChannelCount); i++) pars->ChannelList[i] = AdcPars.ChannelList[i];
    pars->AdcRate = AdcPars.AdcRate;
    pars->AdcReal2 = AdcPars.AdcReal2;
    pars->FrameRate = AdcPars.FrameRate;
    return 1;
}

QBOOL TCM840::START_ADC() { return pModule != nullptr ? pModule->START_ADC() : 0; }

QBOOL TCM840::STOP_ADC() { return pModule != nullptr ? pModule->STOP_ADC() : 0; }

QBOOL TCM840::ReadData(IoRequest* request) { return pModule != nullptr ? pModule->ReadData(request) : 0; }

QBOOL TCM840::GET_DAC_PARS(M24_DAC_PARS* pars) {
    if (pars == nullptr) return 0;
    if (!DeviceNameOk()) return 0;
    // There is no test for an installed DAC, in keeping with OpenModule, which configures it in
    // either case.
    if (!pModule->GET_DAC_PARS(&DacPars)) return 0;
    pars->DacRate = DacPars.DacRate;
    for (int i = 0; i < 2; i++) {
        pars->DacOffset[i] = DacOffset[i];
        pars->DacScale[i] = DacScale[i];
    }
    return 1;
}

QBOOL TCM840::SET_DAC_PARS(M24_DAC_PARS* pars) {
    if (pars == nullptr || pModule == nullptr) return 0;
    // The buffer start and length in DacPars are left alone, so the division made in OpenModule
    // goes back to the module with the new rate.
    DacPars.DacRate = pars->DacRate;
    for (int i = 0; i < 2; i++) {
        DacOffset[i] = pars->DacOffset[i];
        DacScale[i] = pars->DacScale[i];
    }
    if (!pModule->SET_DAC_PARS(&DacPars)) return 0;
    pars->DacRate = DacPars.DacRate;
    return 1;
}

QBOOL TCM840::START_DAC() { return pModule != nullptr ? pModule->START_DAC() : 0; }

QBOOL TCM840::STOP_DAC() { return pModule != nullptr ? pModule->STOP_DAC() : 0; }

QBOOL TCM840::WriteData(IoRequest* request) { return pModule != nullptr ? pModule->WriteData(request) : 0; }

QBOOL TCM840::DAC_SAMPLE_PAIR(WORD first, WORD second) {
    // Unlike the other DAC methods of this class, this one needs the installed flag. The flag is 0
    // until a description is present, which also covers a null pModule.
    if (Description.DacInstalled == 0) return 0;
    if (!pModule->DAC_SAMPLE(first, 0)) return 0;
    return pModule->DAC_SAMPLE(second, 1);
}

QBOOL TCM840::ENABLE_FLASH_WRITE(DWORD enable) {
    return pModule != nullptr ? pModule->ENABLE_FLASH_WRITE(enable) : 0;
}

QBOOL TCM840::READ_USER_FLASH(void* buffer) {
    if (pModule == nullptr) return 0;
    // The buffer must be non-null and hold M840UserFlashWords words. Reading stops at the first
    // failure, with the words before it already stored.
    for (WORD i = 0; i < M840UserFlashWords; i++) {
        WORD word = 0;
        if (!pModule->READ_FLASH_WORD(static_cast<WORD>(M840UserFlashFirstWord + i), &word)) return 0;
        memcpy(static_cast<BYTE*>(buffer) + i * sizeof(WORD), &word, sizeof word);
    }
    return 1;
}

QBOOL TCM840::WRITE_USER_FLASH(void* buffer) {
    if (pModule == nullptr) return 0;
    for (WORD i = 0; i < M840UserFlashWords; i++) {
        WORD word;
        // memcpy lets the caller pass a buffer of any alignment. If a write fails, the words
        // before it have already been written to the flash.
        memcpy(&word, static_cast<const BYTE*>(buffer) + i * sizeof(WORD), sizeof word);
        if (!pModule->WRITE_FLASH_WORD(static_cast<WORD>(M840UserFlashFirstWord + i), word)) return 0;
    }
    return 1;
}

QBOOL TCM840::GET_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) {
    if (description == nullptr || pModule == nullptr) return 0;
    if (!pModule->GET_MODULE_DESCRIPTION(&Description)) return 0;
    memcpy(description, &Description, sizeof Description);  // the layouts are equal
    return 1;
}

QBOOL TCM840::WRITE_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) {
    if (description == nullptr || pModule == nullptr) return 0;
    // The cache takes the new contents before the write, so later name and DAC checks use them
    // even if the module refuses the write.
    memcpy(&Description, description, sizeof Description);
    return pModule->WRITE_MODULE_DESCRIPTION(&Description);
}
