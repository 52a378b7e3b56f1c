// ICM24: one module interface for both M24 models, with an adapter per model on top of the
// library's own interface (TCM610 over IQM610, TCM840 over IQM840).
//
// The adapters translate the unified records, choose the module's start-up settings when it
// is opened, keep calibration copies, decide whether the M610's DAC may be used, and size
// the M840's ADC buffer from the sampling parameters. They print nothing and keep no error
// state: a failed operation returns 0 and the library's GetLastErrorText tells why.
// An adapter has no locking; its user makes sure that no two operations overlap.
#pragma once

#include "m24_records.h"

// The library's two entry points, bound by the program at run time. The adapters call
// them when they are made.
extern PFN_GetDllVersion pGetDllVersion;
extern PFN_CreateQInstance pCreateQInstance;

class ICM24 {
public:
    virtual QBOOL OpenModule(WORD slot) = 0;
    virtual QBOOL CloseModule() = 0;
    virtual QBOOL ReleaseInstance() = 0;  // releases the library interface, then the adapter
    virtual HANDLE GetModuleHandle() = 0;
    virtual QBOOL GetModuleName(char* name) = 0;
    virtual QBOOL GetUsbSpeed(BYTE* speed) = 0;
    virtual QBOOL GetLastErrorText(LAST_ERROR_INFO* info) = 0;
    virtual QBOOL GET_ADC_PARS(M24_ADC_PARS* pars) = 0;
    virtual QBOOL SET_ADC_PARS(M24_ADC_PARS* pars) = 0;  // pars holds the applied values on return
    virtual QBOOL START_ADC() = 0;
    virtual QBOOL STOP_ADC() = 0;
    virtual QBOOL ReadData(IoRequest* request) = 0;
    virtual QBOOL GET_DAC_PARS(M24_DAC_PARS* pars) = 0;
    virtual QBOOL SET_DAC_PARS(M24_DAC_PARS* pars) = 0;  // pars holds the applied rate on return
    virtual QBOOL START_DAC() = 0;
    virtual QBOOL STOP_DAC() = 0;
    virtual QBOOL WriteData(IoRequest* request) = 0;
    virtual QBOOL DAC_SAMPLE_PAIR(WORD first, WORD second) = 0;
    virtual QBOOL ENABLE_FLASH_WRITE(DWORD enable) = 0;
    virtual QBOOL READ_USER_FLASH(void* buffer) = 0;   // M610: 512 bytes; M840: 32 words
    virtual QBOOL WRITE_USER_FLASH(void* buffer) = 0;
    virtual QBOOL GET_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) = 0;
    virtual QBOOL WRITE_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) = 0;

protected:
    ~ICM24() = default;  // an adapter ends only through its ReleaseInstance
};

class ICM610 : public ICM24 {
protected:
    ~ICM610() = default;
};

class ICM840 : public ICM24 {
protected:
    ~ICM840() = default;
};

class TCM610 final : public ICM610 {
public:
    TCM610();
    QBOOL OpenModule(WORD slot) override;
    QBOOL CloseModule() override;
    QBOOL ReleaseInstance() override;
    HANDLE GetModuleHandle() override;
    QBOOL GetModuleName(char* name) override;
    QBOOL GetUsbSpeed(BYTE* speed) override;
    QBOOL GetLastErrorText(LAST_ERROR_INFO* info) override;
    QBOOL GET_ADC_PARS(M24_ADC_PARS* pars) override;
    QBOOL SET_ADC_PARS(M24_ADC_PARS* pars) override;
    QBOOL START_ADC() override;
    QBOOL STOP_ADC() override;
    QBOOL ReadData(IoRequest* request) override;
    QBOOL GET_DAC_PARS(M24_DAC_PARS* pars) override;
    QBOOL SET_DAC_PARS(M24_DAC_PARS* pars) override;
    QBOOL START_DAC() override;
    QBOOL STOP_DAC() override;
    QBOOL WriteData(IoRequest* request) override;
    QBOOL DAC_SAMPLE_PAIR(WORD first, WORD second) override;
    QBOOL ENABLE_FLASH_WRITE(DWORD enable) override;
    QBOOL READ_USER_FLASH(void* buffer) override;
    QBOOL WRITE_USER_FLASH(void* buffer) override;
    QBOOL GET_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) override;
    QBOOL WRITE_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) override;

private:
    ~TCM610() = default;
    bool DeviceNameOk() const;
    bool DacUsable() const;

    DWORD DllVersion;
    IQM610* pModule;
    MODULE_DESCRIPTION Description;
    ADC_PARS AdcPars;
    DAC_PARS DacPars;
    double AdcOffset[4], AdcScale[4];
    double DacOffset[2], DacScale[2];
};

class TCM840 final : public ICM840 {
public:
    TCM840();
    QBOOL OpenModule(WORD slot) override;
    QBOOL CloseModule() override;
    QBOOL ReleaseInstance() override;
    HANDLE GetModuleHandle() override;
    QBOOL GetModuleName(char* name) override;
    QBOOL GetUsbSpeed(BYTE* speed) override;
    QBOOL GetLastErrorText(LAST_ERROR_INFO* info) override;
    QBOOL GET_ADC_PARS(M24_ADC_PARS* pars) override;
    QBOOL SET_ADC_PARS(M24_ADC_PARS* pars) override;
    QBOOL START_ADC() override;
    QBOOL STOP_ADC() override;
    QBOOL ReadData(IoRequest* request) override;
    QBOOL GET_DAC_PARS(M24_DAC_PARS* pars) override;
    QBOOL SET_DAC_PARS(M24_DAC_PARS* pars) override;
    QBOOL START_DAC() override;
    QBOOL STOP_DAC() override;
    QBOOL WriteData(IoRequest* request) override;
    QBOOL DAC_SAMPLE_PAIR(WORD first, WORD second) override;
    QBOOL ENABLE_FLASH_WRITE(DWORD enable) override;
    QBOOL READ_USER_FLASH(void* buffer) override;
    QBOOL WRITE_USER_FLASH(void* buffer) override;
    QBOOL GET_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) override;
    QBOOL WRITE_MODULE_DESCRIPTION(M24_MODULE_DESCRIPTION* description) override;

private:
    ~TCM840() = default;
    bool DeviceNameOk() const;

    DWORD DllVersion;
    IQM840* pModule;
    M840_MODULE_DESCRIPTION Description;
    M840_ADC_PARS AdcPars;
    M840_DAC_PARS DacPars;
    double DacOffset[2], DacScale[2];
};

// A new adapter for the model name ("m610" or "m840", any case), or null for any other
// name, no name, or no memory.
ICM24* CreateAdapterInstance(const char* name);

// The M840's module ADC buffer (16-bit words) and where its DAC buffer starts behind it.
constexpr WORD M840AdcBufferMax = 0x3000;
constexpr WORD M840DacBufferLength = 0x0FC0;
// The M840's user flash as the adapter exposes it: 32 words from word address 32 on.
constexpr WORD M840UserFlashWords = 32;
constexpr WORD M840UserFlashFirstWord = 32;
