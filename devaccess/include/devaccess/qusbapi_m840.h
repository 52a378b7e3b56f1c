// The device library's M840 module interface and its records, and the library's base
// interface, which looks into a virtual slot before the model is known.
//
// Both are used by M24_Clock only. Like the M610 records, the M840 records are filled and
// read by the library itself: byte-packed, little-endian, every offset checked below.
#pragma once

#include "devaccess/qusbapi.h"

#pragma pack(push, 1)

// M840 module description: seven sections of 324, 285, 623, 623, 2333, 2333 and 289
// bytes. It is the M610 description with a second processor section inserted after the
// processor section.
struct M840_MODULE_DESCRIPTION {
    // module section (0, 324 bytes)
    uint8_t Reserved0[25];
    char DeviceName[25];            // "M24-840"
    char SerialNumber[16];
    char Revision;                  // 'A', 'B', ...
    uint8_t Reserved67[542];        // rest of the module section, whole second section
    // processor section (609, 623 bytes)
    uint8_t Reserved609[29];
    double ClockKHz;                // oscillator frequency, kHz
    char FirmwareVersion[586];      // NUL-terminated text; the rest of the section is opaque
    // second processor section (1232, 623 bytes), same layout as the processor section
    uint32_t Processor2Present;     // presence word
    uint8_t Reserved1236[25];
    double Processor2ClockKHz;
    char Processor2FirmwareVersion[586];  // the M840's firmware version text
    // ADC section (1855, 2333 bytes)
    uint8_t Reserved1855[29];
    double AdcOffsetCalibration[128];
    double AdcScaleCalibration[128];
    uint8_t Reserved3932[256];
    // DAC section (4188, 2333 bytes)
    uint32_t DacInstalled;          // non-zero when the module carries a DAC
    uint8_t Reserved4192[25];
    double DacOffsetCalibration[128];
    double DacScaleCalibration[128];
    uint8_t Reserved6265[545];      // end of the DAC section, whole last section (6521, 289)
};

// M840 ADC parameters, 370 bytes.
struct M840_ADC_PARS {
    uint32_t AdcDword0;             // left as the library returns it
    uint32_t AdcDword4;             // written 1 whenever the ADC is configured
    uint16_t ClockOutputEnable;     // 1 = sample clock on the external connector
    uint16_t AdcWord10;             // written 0 whenever the ADC is configured
    uint16_t AdcWords12[4];         // left as the library returns them
    uint16_t ChannelCount;          // entries of ChannelList in use
    uint16_t ChannelList[128];
    double AdcRate;                 // kHz
    double AdcReal2;
    double FrameRate;               // kHz
    uint16_t AdcBufferStart;        // module ADC buffer start, 16-bit words
    uint16_t AdcBufferLength;       // module ADC buffer length, 16-bit words, at most 12288
    double AdcOffset[4];
    double AdcScale[4];
};

// M840 DAC parameters: the fields are the first 16 bytes.
struct M840_DAC_PARS {
    uint32_t DacDword0;             // never written by the programs
    double DacRate;                 // kHz
    uint16_t DacBufferStart;        // module DAC buffer start, 16-bit words
    uint16_t DacBufferLength;       // module DAC buffer length, 16-bit words
};

#pragma pack(pop)

static_assert(sizeof(M840_MODULE_DESCRIPTION) == 6810, "M840_MODULE_DESCRIPTION size");
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, DeviceName, 25);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, SerialNumber, 50);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Revision, 66);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Reserved609, 609);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, ClockKHz, 638);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, FirmwareVersion, 646);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Processor2Present, 1232);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Processor2ClockKHz, 1261);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Processor2FirmwareVersion, 1269);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Reserved1855, 1855);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, AdcOffsetCalibration, 1884);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, AdcScaleCalibration, 2908);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Reserved3932, 3932);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, DacInstalled, 4188);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, DacOffsetCalibration, 4217);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, DacScaleCalibration, 5241);
M24_CHECK_FIELD(M840_MODULE_DESCRIPTION, Reserved6265, 6265);

static_assert(sizeof(M840_ADC_PARS) == 370, "M840_ADC_PARS size");
M24_CHECK_FIELD(M840_ADC_PARS, AdcDword4, 4);
M24_CHECK_FIELD(M840_ADC_PARS, ClockOutputEnable, 8);
M24_CHECK_FIELD(M840_ADC_PARS, AdcWord10, 10);
M24_CHECK_FIELD(M840_ADC_PARS, AdcWords12, 12);
M24_CHECK_FIELD(M840_ADC_PARS, ChannelCount, 20);
M24_CHECK_FIELD(M840_ADC_PARS, ChannelList, 22);
M24_CHECK_FIELD(M840_ADC_PARS, AdcRate, 278);
M24_CHECK_FIELD(M840_ADC_PARS, AdcReal2, 286);
M24_CHECK_FIELD(M840_ADC_PARS, FrameRate, 294);
M24_CHECK_FIELD(M840_ADC_PARS, AdcBufferStart, 302);
M24_CHECK_FIELD(M840_ADC_PARS, AdcBufferLength, 304);
M24_CHECK_FIELD(M840_ADC_PARS, AdcOffset, 306);
M24_CHECK_FIELD(M840_ADC_PARS, AdcScale, 338);

static_assert(sizeof(M840_DAC_PARS) == 16, "M840_DAC_PARS size");
M24_CHECK_FIELD(M840_DAC_PARS, DacRate, 4);
M24_CHECK_FIELD(M840_DAC_PARS, DacBufferStart, 12);
M24_CHECK_FIELD(M840_DAC_PARS, DacBufferLength, 14);

// The M840 module interface, from CreateQInstance("m840"). Operations the programs never
// call keep their places as placeholders.
class IQM840 {
public:
    virtual QBOOL QAPI OpenModule(WORD slot) = 0;                              // 0
    virtual QBOOL QAPI CloseModule() = 0;                                      // 1
    virtual QBOOL QAPI ReleaseInstance() = 0;                                  // 2
    virtual HANDLE QAPI GetModuleHandle() = 0;                                 // 3
    virtual QBOOL QAPI GetModuleName(char* name) = 0;                          // 4
    virtual QBOOL QAPI GetUsbSpeed(BYTE* speed) = 0;                           // 5
    virtual QBOOL QAPI Reserved6() = 0;                                        // 6 not used
    virtual QBOOL QAPI GetLastErrorText(LAST_ERROR_INFO* info) = 0;            // 7
    virtual QBOOL QAPI Reserved8() = 0;                                        // 8 not used
    virtual QBOOL QAPI PREPARE_MODULE(void* reserved) = 0;                     // 9, always null
    virtual QBOOL QAPI CHECK_MODULE() = 0;                                     // 10
    virtual QBOOL QAPI Reserved11() = 0;                                       // 11 not used
    virtual QBOOL QAPI GET_ADC_PARS(M840_ADC_PARS* pars) = 0;                  // 12
    virtual QBOOL QAPI SET_ADC_PARS(M840_ADC_PARS* pars) = 0;                  // 13
    virtual QBOOL QAPI START_ADC() = 0;                                        // 14
    virtual QBOOL QAPI STOP_ADC() = 0;                                         // 15
    virtual QBOOL QAPI Reserved16() = 0;                                       // 16 not used
    virtual QBOOL QAPI Reserved17() = 0;                                       // 17 not used
    virtual QBOOL QAPI ReadData(IoRequest* request) = 0;                       // 18
    virtual QBOOL QAPI GET_DAC_PARS(M840_DAC_PARS* pars) = 0;                  // 19
    virtual QBOOL QAPI SET_DAC_PARS(M840_DAC_PARS* pars) = 0;                  // 20
    virtual QBOOL QAPI START_DAC() = 0;                                        // 21
    virtual QBOOL QAPI STOP_DAC() = 0;                                         // 22
    virtual QBOOL QAPI WriteData(IoRequest* request) = 0;                      // 23
    virtual QBOOL QAPI DAC_SAMPLE(WORD sample, WORD channel) = 0;              // 24
    virtual QBOOL QAPI Reserved25() = 0;                                       // 25 not used
    virtual QBOOL QAPI Reserved26() = 0;                                       // 26 not used
    virtual QBOOL QAPI Reserved27() = 0;                                       // 27 not used
    virtual QBOOL QAPI ENABLE_FLASH_WRITE(DWORD enable) = 0;                   // 28
    virtual QBOOL QAPI READ_FLASH_WORD(WORD address, WORD* word) = 0;          // 29
    virtual QBOOL QAPI WRITE_FLASH_WORD(WORD address, WORD word) = 0;          // 30
    virtual QBOOL QAPI GET_MODULE_DESCRIPTION(M840_MODULE_DESCRIPTION* d) = 0; // 31
    virtual QBOOL QAPI WRITE_MODULE_DESCRIPTION(M840_MODULE_DESCRIPTION* d) = 0; // 32

protected:
    ~IQM840() = default;  // objects end only through ReleaseInstance
};

// The library's base interface, from CreateQInstance("Qusbbase"): opens a virtual slot and
// names the model found there. Its first operations stand where the module interfaces
// have theirs.
class IQUSBBASE {
public:
    virtual QBOOL QAPI OpenModule(WORD slot) = 0;      // 0: non-zero when a module answers
    virtual QBOOL QAPI CloseModule() = 0;              // 1
    virtual QBOOL QAPI Reserved2() = 0;                // 2 not used
    virtual QBOOL QAPI Reserved3() = 0;                // 3 not used
    virtual QBOOL QAPI GetModuleName(char* name) = 0;  // 4: "M610" or "M840", 16-byte buffer

protected:
    ~IQUSBBASE() = default;
};

// The library version M24_Clock requires: 3.4.
constexpr DWORD ClockDllVersion = 0x30004;
