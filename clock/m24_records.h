// Model-independent records that M24_Clock exchanges with its module adapters.
//
// Byte-packed and little-endian like the library's records. The unified description is
// made of seven sections and is copied section by section, so the section boundaries
// below are part of the contract with the adapters.
#pragma once

#include "devaccess/qusbapi_m840.h"

#pragma pack(push, 1)

struct M24_ADC_PARS {
    uint16_t ClockOutputEnable;     // 1 = ADC sample clock on the external connector
    uint16_t ChannelCount;          // valid entries of ChannelList, at most 128
    uint16_t ChannelList[128];      // passed to the module unchanged
    double AdcRate;                 // kHz; after SET_ADC_PARS the rate really used
    double AdcReal2;                // passed through; always written 0.0
    double FrameRate;               // whole frames (one sample of each channel), kHz
    double AdcOffset[4];
    double AdcScale[4];
};

struct M24_DAC_PARS {
    double DacRate;                 // kHz; 0.0 when an M610 has no usable DAC
    double DacOffset[2];
    double DacScale[2];
};

// Seven sections: module (0, 324), second (324, 285), processor (609, 623), second
// processor (1232, 623), ADC (1855, 2333), DAC (4188, 2333), last (6521, 289).
struct M24_MODULE_DESCRIPTION {
    uint8_t Reserved0[25];
    char DeviceName[25];            // "M24-610" or "M24-840"
    char SerialNumber[16];
    char Revision;                  // 'A', 'B', ...
    uint8_t Reserved67[542];
    uint8_t Reserved609[29];
    double ClockKHz;
    char FirmwareVersion[586];      // the M610's firmware version text
    uint32_t Processor2Present;     // the M610 adapter writes 0 here
    uint8_t Reserved1236[25];
    double Processor2ClockKHz;
    char Processor2FirmwareVersion[586];  // the M840's firmware version text
    uint8_t Reserved1855[29];
    double AdcOffsetCalibration[128];
    double AdcScaleCalibration[128];
    uint8_t Reserved3932[256];
    uint32_t DacInstalled;
    uint8_t Reserved4192[25];
    double DacOffsetCalibration[128];
    double DacScaleCalibration[128];
    uint8_t Reserved6265[545];
};

#pragma pack(pop)

// Section boundaries of the unified description.
namespace M24Section {
constexpr size_t Module = 0;
constexpr size_t Second = 324;
constexpr size_t Processor = 609;
constexpr size_t Processor2 = 1232;
constexpr size_t Adc = 1855;
constexpr size_t Dac = 4188;
constexpr size_t Last = 6521;
constexpr size_t End = 6810;
// In the M610 description the ADC, DAC and last sections follow the processor section.
constexpr size_t M610Adc = 1232;
constexpr size_t M610End = 6187;
}  // namespace M24Section

static_assert(sizeof(M24_ADC_PARS) == 2 + 2 + 256 + 3 * 8 + 8 * 8, "M24_ADC_PARS size");
M24_CHECK_FIELD(M24_ADC_PARS, ChannelCount, 2);
M24_CHECK_FIELD(M24_ADC_PARS, ChannelList, 4);
M24_CHECK_FIELD(M24_ADC_PARS, AdcRate, 260);
M24_CHECK_FIELD(M24_ADC_PARS, AdcReal2, 268);
M24_CHECK_FIELD(M24_ADC_PARS, FrameRate, 276);
M24_CHECK_FIELD(M24_ADC_PARS, AdcOffset, 284);
M24_CHECK_FIELD(M24_ADC_PARS, AdcScale, 316);

static_assert(sizeof(M24_DAC_PARS) == 40, "M24_DAC_PARS size");
M24_CHECK_FIELD(M24_DAC_PARS, DacOffset, 8);
M24_CHECK_FIELD(M24_DAC_PARS, DacScale, 24);

static_assert(sizeof(M24_MODULE_DESCRIPTION) == M24Section::End, "M24_MODULE_DESCRIPTION size");
static_assert(sizeof(M24_MODULE_DESCRIPTION) == sizeof(M840_MODULE_DESCRIPTION),
              "the M840 description has the unified layout");
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, DeviceName, 25);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, SerialNumber, 50);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Revision, 66);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Reserved609, M24Section::Processor);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, ClockKHz, M24Section::Processor + 29);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, FirmwareVersion, M24Section::Processor + 37);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Processor2Present, M24Section::Processor2);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Processor2ClockKHz, M24Section::Processor2 + 29);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Processor2FirmwareVersion, 1269);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Reserved1855, M24Section::Adc);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, AdcOffsetCalibration, 1884);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, AdcScaleCalibration, M24Section::Adc + 1053);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, DacInstalled, 4188);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, DacOffsetCalibration, M24Section::Dac + 29);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, DacScaleCalibration, M24Section::Dac + 1053);
M24_CHECK_FIELD(M24_MODULE_DESCRIPTION, Reserved6265, M24Section::Last - 256);
// The sections the M610 adapter moves as a block have the same length on both sides.
static_assert(M24Section::M610End - M24Section::M610Adc == M24Section::End - M24Section::Adc,
              "ADC, DAC and last sections");
M24_CHECK_FIELD(MODULE_DESCRIPTION, Reserved1232, M24Section::M610Adc);
M24_CHECK_FIELD(MODULE_DESCRIPTION, DacInstalled, M24Section::M610Adc + (M24Section::Dac - M24Section::Adc));
static_assert(sizeof(MODULE_DESCRIPTION) == M24Section::M610End, "M610 description size");
