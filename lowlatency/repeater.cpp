// repeater: copies ADC input 0 of the first M610 module to DAC channel 0 with a fixed lag
// of two DAC blocks (2 x 320 frames at 100 kHz = 6.4 ms) until a key is pressed, then
// prints the module's streaming statistics.
//
// Single-threaded: 32 overlapped reads of 320 samples and 2 overlapped writes of 320
// frames are in flight on the module's data handle, each with its own manual-reset event.
// Every read block becomes one write block: sample x gives the frame (x * 4, 0).
//
// Exit status: 1 library version mismatch, 2 no module interface, 3 connection or
// configuration failed, 0 otherwise (also when streaming ended with an error).
#include <winapi.h>

#include <cstdio>
#include <cstring>

#include "devaccess/session.h"

static const double AdcRateKHz = 100.0;      // ADC and DAC rate
static const WORD AdcChannelEntry = 0x0020;  // input 0
static const DWORD ReadSamples = 320;        // one read block: 3.2 ms
static const DWORD ReadBytes = ReadSamples * 2;
static const int ReadRequests = 32;
static const WORD DacRateDivider = 1;        // 200000 / (1 + 1) = 100000 frames/s
static const WORD DacBlockFrames = 320;
static const DWORD DacBlockBytes = DacBlockFrames * 4;
static const int WriteRequests = 2;
static const int Requests = ReadRequests + WriteRequests;  // reads 0..31, writes 32 and 33
static const DWORD WaitTimeoutMs = 2000;
// The DAC plays the two silent blocks queued before the first converted one.
static const double DacLagMs = WriteRequests * DacBlockFrames / AdcRateKHz;

// Connection steps, converter stop and configuration. Prints its own failure message.
static bool ConnectAndConfigure(IQM610* pModule) {
    if (!OpenFirstModule()) {
        fprintf(stderr, "Connection failed: M24-610 not found.\n");
        return false;
    }
    if (!ReadModuleName()) {
        fprintf(stderr, "GetModuleName() failed.\n");
        return false;
    }
    if (!ReadModuleDescription()) {
        fprintf(stderr, "GET_MODULE_DESCRIPTION() failed.\n");
        return false;
    }
    PrintConnectedLine("Connected to %s (S/N %s, Fosc = %.0f MHz).\n");

    if (!pModule->STOP_ADC()) {
        fprintf(stderr, "Cannot stop ADC during initialization.\n");
        return false;
    }
    if (!pModule->STOP_DAC()) {
        fprintf(stderr, "Cannot stop DAC during initialization.\n");
        return false;
    }

    ADC_PARS adcPars;
    memset(&adcPars, 0, sizeof adcPars);
    adcPars.ChannelCount = 1;
    adcPars.ChannelList[0] = AdcChannelEntry;
    adcPars.AdcRate = AdcRateKHz;
    if (!pModule->SET_ADC_PARS(&adcPars)) {
        fprintf(stderr, "Cannot set ADC parameters.\n");
        return false;
    }

    DacParamBlock dacPars;
    memset(&dacPars, 0, sizeof dacPars);
    dacPars.RateDivider = DacRateDivider;
    dacPars.ModeByte = 1;
    dacPars.Flags = DacFlagAlwaysSet;
    dacPars.FrameCount = 0;
    dacPars.BlockFrames = DacBlockFrames;
    if (!pModule->WriteModuleMemory(reinterpret_cast<BYTE*>(&dacPars), sizeof dacPars,
                                    ModuleMemory::DacParamBlock)) {
        fprintf(stderr, "Cannot set DAC parameters.\n");
        return false;
    }
    return true;
}

static bool PrintStatistics(IQM610* pModule) {
    StatisticsBlock stats;
    if (!pModule->ReadModuleMemory(reinterpret_cast<BYTE*>(&stats), sizeof stats,
                                   ModuleMemory::StatisticsBlock)) {
        fprintf(stderr, "Cannot query device diagnostics.\n");
        return false;
    }
    printf("-----------\nStatistics:\nADC: %lu samples, %lu overruns\nDAC: %lu samples, %lu underruns\n",
           (unsigned long)stats.AdcSamples, (unsigned long)stats.AdcOverruns,
           (unsigned long)stats.DacSamples, (unsigned long)stats.DacUnderruns);
    return true;
}

// Streams until a key is waiting or an error occurs. Returns true when streaming ended by
// a key without any error.
static bool RunRepeater(IQM610* pModule) {
    HANDLE hEvents[Requests];
    OVERLAPPED Overlapped[Requests];
    short ReadBuffers[ReadRequests][ReadSamples];
    short DacBuffers[WriteRequests][DacBlockFrames * 2];
    int r = 0;  // next read request, 0..31
    int d = 0;  // next DAC buffer, 0 or 1 (write request 32 + d)
    bool bError = false;
    bool bResult;
    DWORD bytes;
    HANDLE hModule;

    if (!OpenModuleHandle()) {
        fprintf(stderr, "GetModuleHandle() failed.\n");
        return false;
    }
    hModule = Session.ModuleHandle;

    for (int i = 0; i < Requests; i++) {
        hEvents[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (hEvents[i] == nullptr) {
            fprintf(stderr, "Cannot initialize events\n");
            for (int k = 0; k < i; k++) CloseHandle(hEvents[k]);
            return false;
        }
    }
    memset(Overlapped, 0, sizeof Overlapped);
    memset(DacBuffers, 0, sizeof DacBuffers);

    // The read ring: 32 blocks of input depth.
    for (int i = 0; i < ReadRequests; i++) {
        memset(&Overlapped[i], 0, sizeof Overlapped[i]);
        Overlapped[i].hEvent = hEvents[i];
        if (!ReadFile(hModule, ReadBuffers[i], ReadBytes, nullptr, &Overlapped[i]) &&
            GetLastError() != ERROR_IO_PENDING) {
            fprintf(stderr, "ReadFile failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            goto shutdown;
        }
    }

    // Two blocks of silence ahead of the first converted block: this is the fixed lag.
    for (int k = 0; k < WriteRequests; k++) {
        memset(&Overlapped[ReadRequests + k], 0, sizeof(OVERLAPPED));
        Overlapped[ReadRequests + k].hEvent = hEvents[ReadRequests + k];
        if (!WriteFile(hModule, DacBuffers[k], DacBlockBytes, nullptr, &Overlapped[ReadRequests + k]) &&
            GetLastError() != ERROR_IO_PENDING) {
            fprintf(stderr, "WriteFile failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            goto shutdown;
        }
    }

    if (!pModule->START_DAC()) {
        fprintf(stderr, "Cannot start DAC\n");
        bError = true;
    }
    if (!pModule->START_ADC()) {
        fprintf(stderr, "Cannot start ADC\n");
        bError = true;
        goto shutdown;
    }
    if (bError) goto shutdown;

    for (;;) {
        if (_kbhit()) break;  // the key stays pending; main consumes it

        if (WaitForSingleObject(hEvents[r], WaitTimeoutMs) != WAIT_OBJECT_0) {
            fprintf(stderr, "Error waiting for data\n");
            bError = true;
            break;
        }
        if (!GetOverlappedResult(hModule, &Overlapped[r], &bytes, TRUE)) {
            fprintf(stderr, "Async read failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            break;
        }
        DWORD n = bytes / 2;

        // DAC buffer d is free once the write last issued from it is done.
        HANDLE hWrite = hEvents[ReadRequests + d];
        if (WaitForSingleObject(hWrite, WaitTimeoutMs) != WAIT_OBJECT_0) {
            fprintf(stderr, "DAC write timeout.\n");
            bError = true;
            break;
        }
        DWORD written;
        GetOverlappedResult(hModule, &Overlapped[ReadRequests + d], &written, TRUE);

        // Channel 0: the sample times 4, cut to 16 bits; channel 1: 0.
        const short* in = ReadBuffers[r];
        short* out = DacBuffers[d];
        for (DWORD i = 0; i < n; i++) {
            out[2 * i] = (short)(WORD)((DWORD)(WORD)in[i] << 2);
            out[2 * i + 1] = 0;
        }

        memset(&Overlapped[r], 0, sizeof Overlapped[r]);
        Overlapped[r].hEvent = hEvents[r];
        if (!ReadFile(hModule, ReadBuffers[r], ReadBytes, nullptr, &Overlapped[r]) &&
            GetLastError() != ERROR_IO_PENDING) {
            fprintf(stderr, "ReadFile failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            break;
        }

        OVERLAPPED* pWrite = &Overlapped[ReadRequests + d];
        memset(pWrite, 0, sizeof *pWrite);
        pWrite->hEvent = hWrite;
        if (!WriteFile(hModule, DacBuffers[d], n * 4, nullptr, pWrite) &&
            GetLastError() != ERROR_IO_PENDING) {
            fprintf(stderr, "WriteFile failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            break;
        }

        r = (r + 1) % ReadRequests;
        d = 1 - d;
    }

shutdown:
    PrintStatistics(pModule);
    if (!pModule->STOP_DAC()) {
        fprintf(stderr, "Cannot stop DAC\n");
        bError = true;
    }
    if (!pModule->STOP_ADC()) {
        fprintf(stderr, "Cannot stop ADC\n");
        bResult = false;
    } else {
        bResult = !bError;
    }

    // No buffer or event may go away while the module still holds a request on it.
    CancelIo(hModule);
    for (int i = 0; i < Requests; i++) {
        GetOverlappedResult(hModule, &Overlapped[i], &bytes, TRUE);
        CloseHandle(hEvents[i]);
    }
    return bResult;
}

int main() {
    puts("** M24-610-MD: low latency repeater **\n");

    DWORD version = GetDllVersion();
    if (version != RequiredDllVersion) {
        fprintf(stderr, "qusbapi.dll version mismatch (found %lu.%lu, need %u.%u)\n",
                (unsigned long)(version >> 16), (unsigned long)(version & 0xFFFF), 3u, 3u);
        return 1;
    }
    if (!CreateModuleInterface()) {
        fprintf(stderr, "Cannot create module interface.\n");
        return 2;
    }
    if (!ConnectAndConfigure(Session.pModule)) {
        Session.pModule->ReleaseInstance();
        return 3;
    }

    printf("Data rate: %.0f kHz, DAC-to-ADC lag: %.3f ms\n", AdcRateKHz, DacLagMs);
    DiscardKeys();
    puts("Press any key to exit...");
    fflush(stdout);

    // Raising the priority may be refused (no privilege); streaming goes on regardless.
    HANDLE hProcess = GetCurrentProcess();
    DWORD dwPriorityClass = GetPriorityClass(hProcess);
    SetPriorityClass(hProcess, HIGH_PRIORITY_CLASS);

    RunRepeater(Session.pModule);

    SetPriorityClass(hProcess, dwPriorityClass);
    DiscardKeys();
    puts("Done.");
    Session.pModule->ReleaseInstance();
    return 0;
}
