// Records exchanged with the device library, and the module memory map.
//
// Every record is byte-packed and little-endian; the offsets and sizes below are a
// contract with the library and the module firmware and are checked at compile time.
// Pointer fields are 4 bytes in a 32-bit build (the programs' native form) and 8 bytes
// in a 64-bit build, where the simulated library is built from this same header.
#pragma once

#include <winapi.h>

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Module description: six sections of 324, 285, 623, 2333, 2333 and 289 bytes.
struct MODULE_DESCRIPTION {
    uint8_t Reserved0[25];
    char DeviceName[25];            // "M24-610"
    char SerialNumber[16];
    char Revision;                  // 'A', 'B', ...
    uint8_t Reserved67[542];        // rest of the module section, whole second section
    uint8_t Reserved609[29];        // head of the processor section
    double ClockKHz;                // oscillator frequency, kHz
    char FirmwareVersion[586];      // NUL-terminated text; the rest up to 1231 is opaque
    uint8_t Reserved1232[29];       // head of the ADC section
    double AdcOffsetCalibration[128];
    double AdcScaleCalibration[128];
    uint8_t Reserved3309[256];
    uint32_t DacInstalled;          // head of the DAC section
    uint8_t Reserved3569[25];
    double DacOffsetCalibration[128];
    double DacScaleCalibration[128];
    uint8_t Reserved5642[545];      // end of the DAC section, whole last section
};

struct ADC_PARS {
    uint16_t AdcWord0;
    uint16_t ClockOutputEnable;     // 1 = sample clock on the external connector
    uint16_t AdcWord4;
    uint16_t AdcWord6;
    uint16_t AdcWord8;
    uint16_t AdcWord10;
    uint16_t AdcWord12;
    uint16_t ChannelCount;          // entries of ChannelList in use, 1..128
    uint16_t ChannelList[128];      // input number in the low bits, mode bits above
    double AdcRate;                 // total sample rate, kHz
    double AdcReal280;
    double AdcReal288;
};

// The caller reserves 15 bytes; the fields are the first ten.
struct DAC_PARS {
    uint8_t DacByte0;
    uint8_t DacByte1;
    double DacRate;                 // kHz
    uint8_t Reserved10[5];
};

struct IoRequest {
    int16_t* Buffer;                // 16-bit sample buffer
    uint32_t SampleCount;           // samples to transfer
    uint32_t SamplesDone;           // samples transferred; the caller writes 0
    OVERLAPPED* Overlapped;         // completion shows here, through the data handle
    uint32_t TimeoutMs;
};

struct LAST_ERROR_INFO {
    char ErrorText[256];
    uint32_t ErrorCode;
};

// Module memory: DAC streaming parameters at 0x0160.
struct DacParamBlock {
    uint16_t RateDivider;           // frames per second = 200000 / (RateDivider + 1)
    uint8_t ModeByte;
    uint8_t Flags;                  // bit 0 always set; bit 4 = cyclic
    uint32_t FrameCount;            // frames before the DAC stops by itself; 0 = no limit
    uint16_t BlockFrames;           // output block; in cyclic mode the repeating period
    int16_t ZeroCode0;              // code of 0 V, channel 0
    int16_t ZeroCode1;              // code of 0 V, channel 1
    uint16_t Reserved14;
};

// Module memory: converter status and counters at 0x10C0.
struct StatisticsBlock {
    uint32_t Status;                // bit 1 (0x02) while the DAC runs
    uint32_t AdcOverruns;
    uint32_t DacUnderruns;
    uint32_t AdcSamples;
    uint32_t DacSamples;
};

#pragma pack(pop)

#define M24_CHECK_FIELD(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

static_assert(sizeof(MODULE_DESCRIPTION) == 6187, "MODULE_DESCRIPTION size");
M24_CHECK_FIELD(MODULE_DESCRIPTION, DeviceName, 25);
M24_CHECK_FIELD(MODULE_DESCRIPTION, SerialNumber, 50);
M24_CHECK_FIELD(MODULE_DESCRIPTION, Revision, 66);
M24_CHECK_FIELD(MODULE_DESCRIPTION, Reserved609, 609);
M24_CHECK_FIELD(MODULE_DESCRIPTION, ClockKHz, 638);
M24_CHECK_FIELD(MODULE_DESCRIPTION, FirmwareVersion, 646);
M24_CHECK_FIELD(MODULE_DESCRIPTION, Reserved1232, 1232);
M24_CHECK_FIELD(MODULE_DESCRIPTION, AdcOffsetCalibration, 1261);
M24_CHECK_FIELD(MODULE_DESCRIPTION, AdcScaleCalibration, 2285);
M24_CHECK_FIELD(MODULE_DESCRIPTION, Reserved3309, 3309);
M24_CHECK_FIELD(MODULE_DESCRIPTION, DacInstalled, 3565);
M24_CHECK_FIELD(MODULE_DESCRIPTION, DacOffsetCalibration, 3594);
M24_CHECK_FIELD(MODULE_DESCRIPTION, DacScaleCalibration, 4618);
M24_CHECK_FIELD(MODULE_DESCRIPTION, Reserved5642, 5642);

static_assert(sizeof(ADC_PARS) == 296, "ADC_PARS size");
M24_CHECK_FIELD(ADC_PARS, ClockOutputEnable, 2);
M24_CHECK_FIELD(ADC_PARS, AdcWord10, 10);
M24_CHECK_FIELD(ADC_PARS, AdcWord12, 12);
M24_CHECK_FIELD(ADC_PARS, ChannelCount, 14);
M24_CHECK_FIELD(ADC_PARS, ChannelList, 16);
M24_CHECK_FIELD(ADC_PARS, AdcRate, 272);
M24_CHECK_FIELD(ADC_PARS, AdcReal280, 280);
M24_CHECK_FIELD(ADC_PARS, AdcReal288, 288);

static_assert(sizeof(DAC_PARS) == 15, "DAC_PARS size");
M24_CHECK_FIELD(DAC_PARS, DacByte1, 1);
M24_CHECK_FIELD(DAC_PARS, DacRate, 2);

M24_CHECK_FIELD(IoRequest, Buffer, 0);
M24_CHECK_FIELD(IoRequest, SampleCount, sizeof(void*));
M24_CHECK_FIELD(IoRequest, SamplesDone, sizeof(void*) + 4);
M24_CHECK_FIELD(IoRequest, Overlapped, sizeof(void*) + 8);
M24_CHECK_FIELD(IoRequest, TimeoutMs, 2 * sizeof(void*) + 8);
static_assert(sizeof(IoRequest) == 2 * sizeof(void*) + 12, "IoRequest size");
static_assert(sizeof(void*) != 4 || sizeof(IoRequest) == 20, "IoRequest is 20 bytes in 32-bit builds");

static_assert(sizeof(LAST_ERROR_INFO) == 260, "LAST_ERROR_INFO size");
M24_CHECK_FIELD(LAST_ERROR_INFO, ErrorCode, 256);

static_assert(sizeof(DacParamBlock) == 16, "DacParamBlock size");
M24_CHECK_FIELD(DacParamBlock, ModeByte, 2);
M24_CHECK_FIELD(DacParamBlock, Flags, 3);
M24_CHECK_FIELD(DacParamBlock, FrameCount, 4);
M24_CHECK_FIELD(DacParamBlock, BlockFrames, 8);
M24_CHECK_FIELD(DacParamBlock, ZeroCode0, 10);
M24_CHECK_FIELD(DacParamBlock, ZeroCode1, 12);

static_assert(sizeof(StatisticsBlock) == 20, "StatisticsBlock size");
M24_CHECK_FIELD(StatisticsBlock, AdcOverruns, 4);
M24_CHECK_FIELD(StatisticsBlock, DacUnderruns, 8);
M24_CHECK_FIELD(StatisticsBlock, AdcSamples, 12);
M24_CHECK_FIELD(StatisticsBlock, DacSamples, 16);

// Module memory map (16-bit addresses).
namespace ModuleMemory {
constexpr WORD DacParamBlock = 0x0160;         // 16 bytes, write (read back by sine_out)
constexpr WORD SleepByte = 0x0430;             // 1 byte, write 1 = sleep
constexpr WORD FlashArea = 0x0800;             // 512 bytes of user flash, one byte per address
constexpr WORD FlashAreaSize = 512;
constexpr WORD DacPresent = 0x0DAC;            // 1 byte, read
constexpr WORD FirmwareVersionBlock = 0x1080;  // 16 bytes, read: [0] minor, [1] major
constexpr WORD FirmwareVersionBlockSize = 16;
constexpr WORD StatisticsBlock = 0x10C0;       // 20 bytes, read
constexpr WORD DacUnderruns = 0x10C8;          // 4 bytes, read
constexpr WORD DescriptorArea = 0x2780;        // 128 bytes, read
constexpr WORD DescriptorAreaSize = 128;
}  // namespace ModuleMemory

// Status bits of StatisticsBlock.Status.
constexpr uint32_t StatusDacRunning = 0x02;
// DacParamBlock.Flags bits.
constexpr uint8_t DacFlagAlwaysSet = 0x01;
constexpr uint8_t DacFlagCyclic = 0x10;
// DAC frame clock: frames per second = DacBaseRate / (RateDivider + 1).
constexpr uint32_t DacBaseRate = 200000;
constexpr size_t UserFlashSize = 512;
