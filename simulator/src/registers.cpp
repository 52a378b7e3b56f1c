// The module as its operations see it: the memory map (DAC parameter block, sleep switch,
// user flash, DAC-present byte, firmware block, statistics, descriptor area), the user flash
// and description, the TTL lines and the DAC outputs. A change of the flash-backed state is
// stored (store.cpp) before the call succeeds.
#include "module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace m24sim {
namespace {

// One range of the memory map. The two flags are checked after the range is found, so a refusal
// can name the area.
struct Area {
    WORD start;
    WORD size;
    bool read;
    bool write;
    const char* name;
};

// The sizes here bound the copies in ReadMemory and WriteMemory. A writable area must not be
// larger than the object behind it, and a readable one must fit in ReadMemory's image of
// FlashAreaSize bytes.
const Area kAreas[] = {
    {ModuleMemory::DacParamBlock, 16, true, true, "DAC parameter block"},
    {ModuleMemory::SleepByte, 1, false, true, "sleep switch"},
    {ModuleMemory::FlashArea, ModuleMemory::FlashAreaSize, true, true, "user flash"},
    {ModuleMemory::DacPresent, 1, true, false, "DAC-present byte"},
    {ModuleMemory::FirmwareVersionBlock, ModuleMemory::FirmwareVersionBlockSize, true, false, "firmware version block"},
    {ModuleMemory::StatisticsBlock, sizeof(StatisticsBlock), true, false, "statistics block"},
    {ModuleMemory::DescriptorArea, ModuleMemory::DescriptorAreaSize, true, false, "descriptor area"},
};

// The request must lie wholly inside one area: in a 16-byte area, 4 bytes at offset 12 match, but
// at offset 13 they do not. A range running from one area into the next is refused too. Callers
// reject a count of 0 beforehand, because it would match even at an area's end.
const Area* FindArea(WORD count, WORD address) {
    for (const Area& a : kAreas) {
        // The sum is taken in 32 bits, so 2 bytes at 0xFFFF end at 0x10001 instead of wrapping
        // round to a low address.
        if (address >= a.start && static_cast<uint32_t>(address) + count <= static_cast<uint32_t>(a.start) + a.size) return &a;
    }
    return nullptr;
}

}  // namespace

bool Module::Description(MODULE_DESCRIPTION* d, Error& err) {
    // The lock comes before CheckOpen because that runs the engines through Advance. mu_ is not
    // recursive, so an operation holding it must not call another that takes it, such as
    // Unplugged().
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(d, &state_.description, sizeof state_.description);
    return true;
}

// Replaces the whole description, DacInstalled included, but the DAC calls and the DAC-present
// byte go by spec_.dac and do not follow it. ENABLE_FLASH_WRITE is not consulted.
bool Module::StoreDescription(const MODULE_DESCRIPTION* d, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    MODULE_DESCRIPTION before = state_.description;
    std::memcpy(&state_.description, d, sizeof state_.description);
    if (!Store(err)) {
        // The file was not updated, so the copy in memory goes back to match it.
        state_.description = before;
        return false;
    }
    return true;
}

// Builds the whole area in `image`, then copies out the part asked for, so a read may start at any
// offset. Bytes that a case does not fill read as zero.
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
            // Minor version first: firmware 3.12 reads as the bytes 0C 03.
            image[0] = static_cast<uint8_t>(spec_.firmwareMinor);
            image[1] = static_cast<uint8_t>(spec_.firmwareMajor);
            break;
        case ModuleMemory::StatisticsBlock: {
            StatisticsBlock s{};
            s.Status = dacRunning_ ? StatusDacRunning : 0;
            // The counters are 64-bit inside and wrap here: after 4294967297 samples the block
            // shows 1.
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

// The range and access checks come before any change, so a refused write leaves the module as it
// was. Only the user flash case goes on to the stored state.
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
            // A partial write changes just its own bytes of the block, and this happens while the
            // DAC runs as well.
            std::memcpy(reinterpret_cast<uint8_t*>(&dacBlock_) + off, buffer, count);
            if (!dacRunning_) {
                // A new configuration starts from an empty FIFO.
                dacHead_ = dacCount_ = 0;
                // The cyclic period being loaded starts over too. Even a one-byte write to the
                // block while the DAC is stopped has this effect, so parameters must be written
                // before data is queued.
                cyclicFill_ = 0;
            }
            break;
        case ModuleMemory::SleepByte:
            // Exactly 1 sets the switch; any other value clears it.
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

// The flag guards both ways into the user flash, WriteMemory and WriteUserFlash. It is not part of
// state_, so a newly opened module starts write-protected.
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

// Replaces the entire user flash, so `buffer` must hold state_.userFlash.size() bytes. The result
// is StoreFlash's, which changes nothing when the store fails.
bool Module::WriteUserFlash(const BYTE* buffer, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!flashWrite_) return Fail(err, ERROR_ACCESS_DENIED, "The user flash is write-protected (ENABLE_FLASH_WRITE is off)");
    return StoreFlash(0, buffer, state_.userFlash.size(), err);
}

// ttlOut_ is kept while the outputs are off, so switching them on again brings back the last
// value. Repeating the present setting adds nothing to the log.
bool Module::EnableTtlOut(bool on, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (ttlEnabled_ != on) {
        ttlEnabled_ = on;
        LogTtl();
    }
    return true;
}

// The value is taken and logged even while the outputs are disabled.
bool Module::TtlOut(WORD value, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (ttlOut_ != value) {
        ttlOut_ = value;
        LogTtl();
    }
    return true;
}

// With loopback the lines read back ttlOut_, or 0 while the outputs are disabled: after TtlOut(5)
// the result is 5 only once they are enabled. Without loopback the value comes from the setup.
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
    // This check guards the index into the two-element dacOut_ below.
    if (channel < 0 || channel > 1) return Fail(err, ERROR_INVALID_PARAMETER, "DAC channel " + std::to_string(channel) + " does not exist (0 or 1)");
    dacOut_[channel] = code;
    return true;
}

// Both codes change under one lock, so no engine tick can see one new and one old value, as it
// could between two DacSample calls.
bool Module::DacSamples(int16_t code0, int16_t code1, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    dacOut_[0] = code0;
    dacOut_[1] = code1;
    return true;
}

}  // namespace m24sim
