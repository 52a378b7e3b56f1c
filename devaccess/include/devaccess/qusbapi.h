// The device library's interface: its two exports and the M610 module interface.
//
// The library is a separate DLL (a shared library here, the simulated one by default).
// GetDllVersion returns (major << 16) | minor; CreateQInstance returns an interface object
// or null. Interface operations are virtual functions in a fixed order; each returns a
// 32-bit flag (non-zero = success) unless noted.
#pragma once

#include "devaccess/records.h"

#ifdef _WIN32
#define QAPI __stdcall
#ifndef QUSBAPI_IMPORT  // the library's own build defines it empty (its exports come from a .def)
#define QUSBAPI_IMPORT __declspec(dllimport)
#endif
#else
#define QAPI
#define QUSBAPI_IMPORT __attribute__((visibility("default")))
#endif

typedef int QBOOL;  // 32-bit success flag

class IQM610 {
public:
    virtual QBOOL QAPI OpenModule(WORD slot) = 0;                         // 0
    virtual QBOOL QAPI CloseModule() = 0;                                 // 1
    virtual QBOOL QAPI ReleaseInstance() = 0;                             // 2
    virtual HANDLE QAPI GetModuleHandle() = 0;                            // 3
    virtual QBOOL QAPI GetModuleName(char* name) = 0;                     // 4
    virtual QBOOL QAPI GetUsbSpeed(BYTE* speed) = 0;                      // 5
    virtual QBOOL QAPI Reserved6() = 0;                                   // 6 not used
    virtual QBOOL QAPI GetLastErrorText(LAST_ERROR_INFO* info) = 0;       // 7
    virtual QBOOL QAPI GET_ADC_PARS(ADC_PARS* pars) = 0;                  // 8
    virtual QBOOL QAPI SET_ADC_PARS(ADC_PARS* pars) = 0;                  // 9
    virtual QBOOL QAPI START_ADC() = 0;                                   // 10
    virtual QBOOL QAPI STOP_ADC() = 0;                                    // 11
    virtual QBOOL QAPI Reserved12() = 0;                                  // 12 not used
    virtual QBOOL QAPI Reserved13() = 0;                                  // 13 not used
    virtual QBOOL QAPI ReadData(IoRequest* request) = 0;                  // 14
    virtual QBOOL QAPI GET_DAC_PARS(DAC_PARS* pars) = 0;                  // 15
    virtual QBOOL QAPI SET_DAC_PARS(DAC_PARS* pars) = 0;                  // 16
    virtual QBOOL QAPI START_DAC() = 0;                                   // 17
    virtual QBOOL QAPI STOP_DAC() = 0;                                    // 18
    virtual QBOOL QAPI WriteData(IoRequest* request) = 0;                 // 19
    virtual QBOOL QAPI DAC_SAMPLE(WORD sample, WORD channel) = 0;         // 20
    virtual QBOOL QAPI DAC_SAMPLES(short* code0, short* code1) = 0;       // 21
    virtual QBOOL QAPI ENABLE_TTL_OUT(WORD enable) = 0;                   // 22
    virtual QBOOL QAPI TTL_IN(WORD* value) = 0;                           // 23
    virtual QBOOL QAPI TTL_OUT(WORD value) = 0;                           // 24
    virtual QBOOL QAPI ENABLE_FLASH_WRITE(WORD enable) = 0;               // 25
    virtual QBOOL QAPI READ_USER_FLASH(BYTE* buffer512) = 0;              // 26
    virtual QBOOL QAPI WRITE_USER_FLASH(BYTE* buffer512) = 0;             // 27
    virtual QBOOL QAPI GET_MODULE_DESCRIPTION(MODULE_DESCRIPTION* d) = 0; // 28
    virtual QBOOL QAPI WRITE_MODULE_DESCRIPTION(MODULE_DESCRIPTION* d) = 0; // 29
    virtual QBOOL QAPI ReadModuleMemory(BYTE* buffer, WORD count, WORD address) = 0;  // 30
    virtual QBOOL QAPI WriteModuleMemory(BYTE* buffer, WORD count, WORD address) = 0; // 31

protected:
    ~IQM610() = default;  // objects end only through ReleaseInstance
};

// Library exports (bound at link time by the utilities; M24_Clock binds them at run time).
extern "C" {
QUSBAPI_IMPORT DWORD QAPI GetDllVersion(void);
QUSBAPI_IMPORT LPVOID QAPI CreateQInstance(const char* name);
}
typedef DWORD(QAPI* PFN_GetDllVersion)(void);
typedef LPVOID(QAPI* PFN_CreateQInstance)(const char* name);

// The version every utility but M24_Clock requires: 3.3.
constexpr DWORD RequiredDllVersion = 0x30003;
constexpr WORD LastSlot = 126;  // virtual slots 0..126
