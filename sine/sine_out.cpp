// sine_out: one sine per DAC channel, or two DC levels, with the module's DAC calibration.
//
// The program computes one period of both channels at 200000 frames per second, loads it
// into the module with a single overlapped write and lets the module repeat it on its own
// until a key is pressed. With -single it sets both outputs to constant levels instead.
#include "sine_options.h"

#include "devaccess/session.h"

#include <winapi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double CodesPerVolt = 6553.6;  // 32768 / 5: full scale is +-5 V
constexpr double Pi = 3.141592653589793;
constexpr DWORD WriteTimeoutMs = 5000;
constexpr int EscapeKey = 27;

// The period buffer; kept here so that it stays reachable until the write has ended.
int16_t* pPeriodBuffer = nullptr;

}  // namespace

// DAC code of x (a voltage already multiplied by CodesPerVolt) on one channel, with the
// channel's calibration applied, clamped to the code range and rounded half away from zero.
// A coefficient that is not a number (an erased description holds all-ones bytes) gives
// code 0, the middle of the range.
static int16_t DacCode(int channel, double x) {
    double offset = Session.Description.DacOffsetCalibration[channel];
    double scale = Session.Description.DacScaleCalibration[channel];
    double v = (x + 16.0 * offset) * scale;
    if (std::isnan(v)) return 0;
    if (v < -32768.0) return -32768;
    if (v > 32767.0) return 32767;
    return (int16_t)(v < 0.0 ? std::trunc(v - 0.5) : std::trunc(v + 0.5));
}

int main(int argc, char* argv[]) {
    SetAbortDiscardsKeys(true);

    // 1. Library version, then the command line, before the module is touched.
    CheckLibraryVersion();
    SineOptions options;
    ReadOptions(argc, argv, &options);
    double amplitude0 = options.Amplitude0;
    double amplitude1 = options.Amplitude1;
    double phase = options.Phase;
    bool dcMode = (options.OptionSet & OptionSingle) != 0;

    // 2. Connection, and the calibration in use.
    ConnectModule(true, true, "Connected to %s (S/N %s).\n");
    printf("Calibration coeffs:\nch0\toffset = %1.6f\tscale = %1.6f\nch1\toffset = %1.6f\tscale = %1.6f\n",
           Session.Description.DacOffsetCalibration[0], Session.Description.DacScaleCalibration[0],
           Session.Description.DacOffsetCalibration[1], Session.Description.DacScaleCalibration[1]);

    IQM610* module = Session.pModule;
    if (!module->STOP_DAC()) AbortProgram("Cannot stop DAC.\n");

    // 3. DC mode: both outputs to constant levels; the sign of the amplitude counts here.
    if (dcMode) {
        short code0 = DacCode(0, amplitude0 * CodesPerVolt);
        short code1 = DacCode(1, amplitude1 * CodesPerVolt);
        printf("Setting output to:\nch0\tu = %1.6f V\tDAC value = %d\nch1\tu = %1.6f V\tDAC value = %d\n",
               amplitude0, code0, amplitude1, code1);
        if (!module->DAC_SAMPLES(&code0, &code1)) AbortProgram("DAC write error.\n");
        module->ReleaseInstance();
        Session.pModule = nullptr;
        printf("Done.\n");
        return 0;
    }

    // 4. One period of both channels as DAC codes. The buffer is rounded up to a multiple
    //    of 256 bytes; the bytes after the period are zeroed and never played.
    unsigned frames = (unsigned)(200000.0 / options.Frequency);
    size_t bufferBytes = (4 * (size_t)frames + 252) & ~(size_t)0xFF;
    pPeriodBuffer = (int16_t*)calloc(bufferBytes, 1);
    if (pPeriodBuffer == nullptr) AbortProgram("Cannot allocate memory.\n");

    double a0 = std::fabs(amplitude0), a1 = std::fabs(amplitude1);
    double k0 = CodesPerVolt * a0, k1 = CodesPerVolt * a1;
    double p = phase / 180.0;
    for (unsigned i = 0; i < frames; i++) {
        double x = 2.0 * i / frames;
        pPeriodBuffer[2 * i] = DacCode(0, std::sin(x * Pi) * k0);
        pPeriodBuffer[2 * i + 1] = DacCode(1, std::sin((x + p) * Pi) * k1);
    }

    // 5. Streaming parameters: cyclic output of one period at 200000 frames per second,
    //    written and read back.
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof(overlapped));
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    DacParamBlock block;
    memset(&block, 0, sizeof(block));
    block.RateDivider = 0;
    block.ModeByte = 0;
    block.Flags = DacFlagAlwaysSet | DacFlagCyclic;
    block.FrameCount = 0;
    block.BlockFrames = (uint16_t)frames;
    block.ZeroCode0 = DacCode(0, 0.0);
    block.ZeroCode1 = DacCode(1, 0.0);
    if (!module->WriteModuleMemory((BYTE*)&block, sizeof(block), ModuleMemory::DacParamBlock))
        AbortProgram("Cannot set DAC parameters.\n");
    if (!module->ReadModuleMemory((BYTE*)&block, sizeof(block), ModuleMemory::DacParamBlock))
        AbortProgram("Cannot get DAC parameters to check.\n");

    // 6. The period goes to the module in one write, which must end within 5 s. A write
    //    that does not end is cancelled, and its end awaited, before the program exits.
    if (!WriteFile(Session.ModuleHandle, pPeriodBuffer, (DWORD)bufferBytes, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        AbortProgram("WriteFile() failed.\n");
    DWORD transferred = 0;
    DWORD waitResult = WaitForSingleObject(overlapped.hEvent, WriteTimeoutMs);
    if (waitResult == WAIT_OBJECT_0) {
        if (!GetOverlappedResult(Session.ModuleHandle, &overlapped, &transferred, FALSE))
            AbortProgram("GetOverlappedResult() failed (error %ld).\n", (long)GetLastError());
    } else {
        DWORD waitError = GetLastError();  // taken before the cancellation overwrites it
        CancelIo(Session.ModuleHandle);
        GetOverlappedResult(Session.ModuleHandle, &overlapped, &transferred, TRUE);
        if (waitResult == WAIT_TIMEOUT) AbortProgram("WaitForSingleObject timed out.\n");
        AbortProgram("WaitForSingleObject failed (error %ld).\n", (long)waitError);
    }
    CloseHandle(overlapped.hEvent);
    free(pPeriodBuffer);
    pPeriodBuffer = nullptr;

    // 7. The module repeats the period by itself until a key is pressed.
    if (!module->START_DAC()) AbortProgram("Cannot start DAC.\n");
    int peak1 = DacCode(1, CodesPerVolt * a1);
    int peak0 = DacCode(0, CodesPerVolt * a0);
    printf("Generating waveform: F = %1.2f Hz, Ua0 = %1.3f V (DAC %d), Ua1 = %1.3f V (DAC %d), phi = %g\n"
           "Press any key to stop.\n",
           (double)(200000u / frames), a0, peak0, a1, peak1, phase);
    fflush(stdout);

    DiscardKeys();
    int key = _getch();
    // A stop that fails is tried once more: the DAC must not run on after the program.
    if (key == EscapeKey) {
        if (!module->STOP_DAC()) module->STOP_DAC();
        AbortProgram("User pressed ESC\n");
    }

    DWORD underruns = 0;
    if (!module->ReadModuleMemory((BYTE*)&underruns, sizeof(underruns), ModuleMemory::DacUnderruns))
        printf("Cannot read underrun counter!\n");
    else if (underruns != 0)
        printf("Warning: %lu DAC underruns detected!\n", (unsigned long)underruns);

    if (!module->STOP_DAC()) {
        module->STOP_DAC();
        AbortProgram("Cannot stop DAC.\n");
    }
    module->ReleaseInstance();
    Session.pModule = nullptr;
    printf("Done.\n");
    return 0;
}
