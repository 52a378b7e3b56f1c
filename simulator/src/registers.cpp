// The module as its operations see it: the memory map (DAC parameter block, sleep switch,
// user flash, DAC-present byte, firmware block, statistics, descriptor area), the user flash
// and description, the TTL lines, the DAC outputs and the converters' parameters, start and
// stop. A change of the flash-backed state is stored before the call succeeds.
#include "module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace m24sim {
namespace {

using Lock = std::lock_guard<std::mutex>;

struct Area {
    WORD start;
    WORD size;
    bool read;
    bool write;
    const char* name;
};

const Area kAreas[] = {
    {ModuleMemory::DacParamBlock, 16, true, true, "DAC parameter block"},
    {ModuleMemory::SleepByte, 1, false, true, "sleep switch"},
    {ModuleMemory::FlashArea, ModuleMemory::FlashAreaSize, true, true, "user flash"},
    {ModuleMemory::DacPresent, 1, true, false, "DAC-present byte"},
    {ModuleMemory::FirmwareVersionBlock, ModuleMemory::FirmwareVersionBlockSize, true, false, "firmware version block"},
    {ModuleMemory::StatisticsBlock, sizeof(StatisticsBlock), true, false, "statistics block"},
    {ModuleMemory::DescriptorArea, ModuleMemory::DescriptorAreaSize, true, false, "descriptor area"},
};

const Area* FindArea(WORD count, WORD address) {
    for (const Area& a : kAreas) {
        if (address >= a.start && static_cast<uint32_t>(address) + count <= static_cast<uint32_t>(a.start) + a.size) return &a;
    }
    return nullptr;
}

}  // namespace

bool Module::Description(MODULE_DESCRIPTION* d, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(d, &state_.description, sizeof state_.description);
    return true;
}

bool Module::StoreDescription(const MODULE_DESCRIPTION* d, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    MODULE_DESCRIPTION before = state_.description;
    std::memcpy(&state_.description, d, sizeof state_.description);
    if (!Store(err)) {
        state_.description = before;
        return false;
    }
    return true;
}

bool Module::ReadMemory(BYTE* buffer, WORD count, WORD address, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    char where[96];
    std::snprintf(where, sizeof where, "%u bytes at 0x%04X", static_cast<unsigned>(count), static_cast<unsigned>(address));
    const Area* a = count == 0 ? nullptr : FindArea(count, address);
    if (a == nullptr) return Fail(err, ERROR_NOACCESS, std::string("Module memory read of ") + where + ": not a mapped area");
    if (!a->read) return Fail(err, ERROR_ACCESS_DENIED, std::string("Module memory read of ") + where + ": the " + a->name + " is write-only");
    size_t off = address - a->start;
    uint8_t image[ModuleMemory::FlashAreaSize] = {};
    switch (a->start) {
        case ModuleMemory::DacParamBlock:
            std::memcpy(image, &dacBlock_, sizeof dacBlock_);
            break;
        case ModuleMemory::FlashArea:
            std::memcpy(image, state_.userFlash.data(), state_.userFlash.size());
            break;
        case ModuleMemory::DacPresent:
            image[0] = spec_.dac ? 1 : 0;
            break;
        case ModuleMemory::FirmwareVersionBlock:
            image[0] = static_cast<uint8_t>(spec_.firmwareMinor);
            image[1] = static_cast<uint8_t>(spec_.firmwareMajor);
            break;
        case ModuleMemory::StatisticsBlock: {
            StatisticsBlock s{};
            s.Status = dacRunning_ ? StatusDacRunning : 0;
            s.AdcOverruns = static_cast<uint32_t>(adcOverruns_);
            s.DacUnderruns = static_cast<uint32_t>(dacUnderruns_);
            s.AdcSamples = static_cast<uint32_t>(adcIndex_);
            s.DacSamples = static_cast<uint32_t>(dacFrames_);
            std::memcpy(image, &s, sizeof s);
            break;
        }
        case ModuleMemory::DescriptorArea:
            std::memcpy(image, state_.descriptor.data(), state_.descriptor.size());
            break;
        default:
            break;
    }
    std::memcpy(buffer, image + off, count);
    return true;
}

bool Module::WriteMemory(const BYTE* buffer, WORD count, WORD address, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    char where[96];
    std::snprintf(where, sizeof where, "%u bytes at 0x%04X", static_cast<unsigned>(count), static_cast<unsigned>(address));
    const Area* a = count == 0 ? nullptr : FindArea(count, address);
    if (a == nullptr) return Fail(err, ERROR_NOACCESS, std::string("Module memory write of ") + where + ": not a mapped area");
    if (!a->write) return Fail(err, ERROR_ACCESS_DENIED, std::string("Module memory write of ") + where + ": the " + a->name + " is read-only");
    size_t off = address - a->start;
    switch (a->start) {
        case ModuleMemory::DacParamBlock:
            std::memcpy(reinterpret_cast<uint8_t*>(&dacBlock_) + off, buffer, count);
            if (!dacRunning_) {
                // A new configuration starts from an empty FIFO.
                dacHead_ = dacCount_ = 0;
                cyclicFill_ = 0;
            }
            break;
        case ModuleMemory::SleepByte:
            sleep_ = buffer[0] == 1;
            break;
        case ModuleMemory::FlashArea:
            if (!flashWrite_) {
                return Fail(err, ERROR_ACCESS_DENIED, std::string("Module memory write of ") + where +
                                                          ": the user flash is write-protected (ENABLE_FLASH_WRITE is off)");
            }
            return StoreFlash(off, buffer, count, err);
        default:
            break;
    }
    return true;
}

bool Module::EnableFlashWrite(bool on, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    flashWrite_ = on;
    return true;
}

bool Module::ReadUserFlash(BYTE* buffer, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(buffer, state_.userFlash.data(), state_.userFlash.size());
    return true;
}

bool Module::WriteUserFlash(const BYTE* buffer, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!flashWrite_) return Fail(err, ERROR_ACCESS_DENIED, "The user flash is write-protected (ENABLE_FLASH_WRITE is off)");
    return StoreFlash(0, buffer, state_.userFlash.size(), err);
}

bool Module::StoreFlash(size_t offset, const BYTE* bytes, size_t count, Error& err) {
    std::vector<uint8_t> before = state_.userFlash;
    std::memcpy(state_.userFlash.data() + offset, bytes, count);
    if (!Store(err)) {
        state_.userFlash = before;
        return false;
    }
    return true;
}

void Module::LogTtl() {
    if (ttlLog_ == nullptr) return;
    std::fprintf(ttlLog_, "%llu %04X %d\n", static_cast<unsigned long long>(adcIndex_), static_cast<unsigned>(ttlOut_),
                 ttlEnabled_ ? 1 : 0);
    std::fflush(ttlLog_);
}

bool Module::EnableTtlOut(bool on, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (ttlEnabled_ != on) {
        ttlEnabled_ = on;
        LogTtl();
    }
    return true;
}

bool Module::TtlOut(WORD value, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (ttlOut_ != value) {
        ttlOut_ = value;
        LogTtl();
    }
    return true;
}

bool Module::TtlIn(WORD* value, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    *value = spec_.ttlLoopback ? (ttlEnabled_ ? ttlOut_ : 0) : spec_.ttlValue;
    return true;
}

bool Module::DacSample(int channel, int16_t code, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    if (channel < 0 || channel > 1) return Fail(err, ERROR_INVALID_PARAMETER, "DAC channel " + std::to_string(channel) + " does not exist (0 or 1)");
    dacOut_[channel] = code;
    return true;
}

bool Module::DacSamples(int16_t code0, int16_t code1, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    dacOut_[0] = code0;
    dacOut_[1] = code1;
    return true;
}

bool Module::GetAdcPars(ADC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(pars, &adcPars_, sizeof adcPars_);
    return true;
}

bool Module::SetAdcPars(ADC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (adcRunning_) return Fail(err, ERROR_NOT_READY, "ADC parameters cannot change while the ADC runs (STOP_ADC first)");
    if (pars->ChannelCount < 1 || pars->ChannelCount > 128) {
        return Fail(err, ERROR_INVALID_PARAMETER, "ChannelCount " + std::to_string(pars->ChannelCount) + " out of range 1..128");
    }
    double rate = pars->AdcRate;
    if (!(rate > 0.0) || rate > model_->maxAdcRateKHz) {
        char text[128];
        std::snprintf(text, sizeof text, "AdcRate %g kHz out of range (above 0, at most %g kHz)", rate, model_->maxAdcRateKHz);
        return Fail(err, ERROR_INVALID_PARAMETER, text);
    }
    uint64_t hz = static_cast<uint64_t>(std::llround(rate * 1000.0));
    if (hz == 0) hz = 1;
    std::memcpy(&adcPars_, pars, sizeof adcPars_);
    adcPars_.AdcRate = static_cast<double>(hz) / 1000.0;  // the rate the converter really runs at
    adcRateHz_ = hz;
    std::memcpy(pars, &adcPars_, sizeof adcPars_);
    return true;
}

bool Module::GetDacPars(DAC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(pars, &dacPars_, sizeof dacPars_);
    return true;
}

bool Module::SetDacPars(DAC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    double rate = pars->DacRate;
    if (!(rate > 0.0) || rate > DacBaseRate / 1000.0) {
        char text[128];
        std::snprintf(text, sizeof text, "DacRate %g kHz out of range (above 0, at most %g kHz)", rate, DacBaseRate / 1000.0);
        return Fail(err, ERROR_INVALID_PARAMETER, text);
    }
    double divider = std::round(DacBaseRate / 1000.0 / rate) - 1.0;
    divider = std::min(std::max(divider, 0.0), 65535.0);
    std::memcpy(&dacPars_, pars, sizeof dacPars_);
    dacPars_.DacRate = DacBaseRate / 1000.0 / (divider + 1.0);
    std::memcpy(pars, &dacPars_, sizeof dacPars_);
    return true;
}

bool Module::StartAdc(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    adcRunning_ = true;
    adcStart_ = Now();
    adcIndex_ = 0;
    adcHead_ = adcCount_ = 0;
    adcOverruns_ = 0;
    adcLoopback_ = false;
    for (uint16_t i = 0; i < adcPars_.ChannelCount; i++) {
        adcLoopback_ = adcLoopback_ || spec_.inputs[adcPars_.ChannelList[i] & 0x1F].kind == InputSpec::Kind::Loopback;
    }
    return true;
}

bool Module::StopAdc(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    adcRunning_ = false;  // samples already in the FIFO still go to pending reads
    return true;
}

bool Module::StartDac(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    dacRunning_ = true;
    dacClocking_ = false;
    dacSlots_ = 0;
    dacFrames_ = 0;
    dacUnderruns_ = 0;
    cyclicPos_ = 0;
    dacRateHz_ = DacRateHz();
    if (wav_ != nullptr) WriteWavHeader();
    Advance();  // starts the clock at once when the FIFO is already filled
    return true;
}

bool Module::StopDac(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (dacRunning_) {
        StopDacOutput();
    } else {
        dacHead_ = dacCount_ = 0;
        cyclicFill_ = 0;
    }
    return true;
}

}  // namespace m24sim
