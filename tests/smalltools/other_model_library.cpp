// A stand-in device library for dac_level's model check: one module in slot 0 whose
// GetModuleName answers with the text of the environment variable M24TEST_MODULE_NAME.
// (The simulated library only knows the name "M610".) Built as libqusbapi.so in a folder of
// its own and picked up through LD_LIBRARY_PATH. Calls are traced to M24SIM_TRACE in the
// simulator's format, so the end-to-end harness reads them as usual.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devaccess/qusbapi.h"

// A caller gets a heap object from CreateQInstance and gives it up through ReleaseInstance, which
// deletes it. Most methods hand a fixed answer and their call text to Call, which has Trace log
// the line and turns the answer into a QBOOL. The object holds no state, so no call order is
// enforced: GetModuleName answers even before OpenModule. Streaming, TTL, flash and raw memory
// calls fail without touching their arguments.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Trace(const char* format, ...) {
    const char* path = getenv("M24SIM_TRACE");
    if (path == nullptr || *path == '\0') return;
    char line[256];
    va_list args;
    va_start(args, format);
    // One byte is held back for the newline: at most 254 characters and a terminator are stored,
    // so the newline lands at index 254 at the latest.
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // The stored length is measured because n is the untruncated one: for a 300-character message
    // n is 300, but line holds 254.
    size_t len = strlen(line);
    line[len++] = '\n';
    // Opening in append mode for each call and writing the line with one write adds it after
    // whatever the file already holds.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line, len);
    (void)written;
    close(fd);
}

class OtherModel final : public IQM610 {
public:
    QBOOL QAPI OpenModule(WORD slot) override { return Call(slot == 0, "OpenModule(slot=%u)", static_cast<unsigned>(slot)); }
    QBOOL QAPI CloseModule() override { return Call(true, "CloseModule()"); }
    QBOOL QAPI ReleaseInstance() override {
        Trace("ReleaseInstance() = 1");
        // The object must come from new, and no member may be used after this.
        delete this;
        return TRUE;
    }
    HANDLE QAPI GetModuleHandle() override {
        Trace("GetModuleHandle() = INVALID_HANDLE_VALUE");
        return INVALID_HANDLE_VALUE;
    }
    QBOOL QAPI GetModuleName(char* name) override {
        const char* text = getenv("M24TEST_MODULE_NAME");
        // The caller's buffer must hold 32 bytes. A 40-character name is cut to 31 plus the
        // terminator; an unset variable gives an empty name, still reported as success.
        snprintf(name, 32, "%s", text != nullptr ? text : "");
        return Call(true, "GetModuleName(name=\"%s\")", name);
    }
    QBOOL QAPI GetUsbSpeed(BYTE*) override { return Call(false, "GetUsbSpeed()"); }
    QBOOL QAPI Reserved6() override { return Call(false, "Reserved6()"); }
    QBOOL QAPI GetLastErrorText(LAST_ERROR_INFO*) override { return Call(false, "GetLastErrorText()"); }
    QBOOL QAPI GET_ADC_PARS(ADC_PARS*) override { return Call(false, "GET_ADC_PARS()"); }
    QBOOL QAPI SET_ADC_PARS(ADC_PARS*) override { return Call(false, "SET_ADC_PARS()"); }
    QBOOL QAPI START_ADC() override { return Call(false, "START_ADC()"); }
    QBOOL QAPI STOP_ADC() override { return Call(false, "STOP_ADC()"); }
    QBOOL QAPI Reserved12() override { return Call(false, "Reserved12()"); }
    QBOOL QAPI Reserved13() override { return Call(false, "Reserved13()"); }
    QBOOL QAPI ReadData(IoRequest*) override { return Call(false, "ReadData()"); }
    QBOOL QAPI GET_DAC_PARS(DAC_PARS*) override { return Call(false, "GET_DAC_PARS()"); }
    QBOOL QAPI SET_DAC_PARS(DAC_PARS*) override { return Call(false, "SET_DAC_PARS()"); }
    QBOOL QAPI START_DAC() override { return Call(false, "START_DAC()"); }
    // Stopping succeeds even though START_DAC always fails.
    QBOOL QAPI STOP_DAC() override { return Call(true, "STOP_DAC()"); }
    QBOOL QAPI WriteData(IoRequest*) override { return Call(false, "WriteData()"); }
    QBOOL QAPI DAC_SAMPLE(WORD, WORD) override { return Call(false, "DAC_SAMPLE()"); }
    // Both pointers must be valid; the codes are only traced, with no range check.
    QBOOL QAPI DAC_SAMPLES(short* code0, short* code1) override {
        return Call(true, "DAC_SAMPLES(code0=%d, code1=%d)", *code0, *code1);
    }
    QBOOL QAPI ENABLE_TTL_OUT(WORD) override { return Call(false, "ENABLE_TTL_OUT()"); }
    QBOOL QAPI TTL_IN(WORD*) override { return Call(false, "TTL_IN()"); }
    QBOOL QAPI TTL_OUT(WORD) override { return Call(false, "TTL_OUT()"); }
    QBOOL QAPI ENABLE_FLASH_WRITE(WORD) override { return Call(false, "ENABLE_FLASH_WRITE()"); }
    QBOOL QAPI READ_USER_FLASH(BYTE*) override { return Call(false, "READ_USER_FLASH()"); }
    QBOOL QAPI WRITE_USER_FLASH(BYTE*) override { return Call(false, "WRITE_USER_FLASH()"); }
    QBOOL QAPI GET_MODULE_DESCRIPTION(MODULE_DESCRIPTION* d) override {
        // Every field not set below reads as zero or empty text.
        memset(d, 0, sizeof *d);
        strcpy(d->SerialNumber, "OTHER1");
        d->ClockKHz = 48000.0;
        return Call(true, "GET_MODULE_DESCRIPTION()");
    }
    QBOOL QAPI WRITE_MODULE_DESCRIPTION(MODULE_DESCRIPTION*) override {
        return Call(false, "WRITE_MODULE_DESCRIPTION()");
    }
    QBOOL QAPI ReadModuleMemory(BYTE*, WORD, WORD) override { return Call(false, "ReadModuleMemory()"); }
    QBOOL QAPI WriteModuleMemory(BYTE*, WORD, WORD) override { return Call(false, "WriteModuleMemory()"); }

private:
    // Private, so outside code cannot delete the object or create one on the stack.
    ~OtherModel() = default;

    // Traces "<call> = <result>" and returns the result.
    static QBOOL Call(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char call[200];
        va_list args;
        va_start(args, format);
        vsnprintf(call, sizeof call, format, args);
        va_end(args);
        // At most 199 characters of call text arrive here, so the result still fits in Trace's
        // line. Passing the text as an argument keeps a percent sign in a module name from being
        // read as a format.
        Trace("%s = %d", call, ok ? 1 : 0);
        return ok ? TRUE : FALSE;
    }
};

}  // namespace

EXPORT DWORD QAPI GetDllVersion(void) {
    Trace("GetDllVersion() = 0x00030003");
    return RequiredDllVersion;
}

EXPORT LPVOID QAPI CreateQInstance(const char* name) {
    // The match is exact and case-sensitive: "M610" yields null.
    bool ok = name != nullptr && strcmp(name, "m610") == 0;
    Trace("CreateQInstance(\"%s\") = %s", name != nullptr ? name : "(null)", ok ? "ok" : "null");
    // The cast makes the untyped pointer hold the IQM610 address, which the caller needs when
    // converting it back to that interface.
    return ok ? static_cast<IQM610*>(new OtherModel) : nullptr;
}
