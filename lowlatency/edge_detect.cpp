// edge_detect: drives TTL output line 0 of the first M610 module from ADC input 0 through
// a hysteresis of +-80 codes, one block of 128 samples (1.28 ms at 100 kHz) at a time,
// until a key is pressed; then prints the ADC statistics.
//
// Single-threaded: 32 overlapped reads are in flight on the module's data handle, each with
// its own manual-reset event. Per block, a sample above +80 sets the state high and one
// below -80 sets it low; only the state after the block's last sample is written, and only
// when it changed.
//
// Exit status: 1 library version mismatch, 2 no module interface, 3 connection or
// configuration failed, 0 otherwise (also when streaming ended with an error).
#include <winapi.h>

#include <cstdio>
#include <cstring>

#include "devaccess/session.h"

static const double AdcRateKHz = 100.0;
static const WORD AdcChannelEntry = 0x0020;  // input 0
static const DWORD ReadSamples = 128;        // one block: 1.28 ms
static const DWORD ReadBytes = ReadSamples * 2;
static const int ReadRequests = 32;
static const DWORD WaitTimeoutMs = 2000;
static const short UpperThreshold = 80;
static const short LowerThreshold = -80;

// Connection steps, ADC stop and configuration. Prints its own failure message.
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

    ADC_PARS adcPars;
    memset(&adcPars, 0, sizeof adcPars);
    adcPars.ChannelCount = 1;
    adcPars.ChannelList[0] = AdcChannelEntry;
    adcPars.AdcRate = AdcRateKHz;
    if (!pModule->SET_ADC_PARS(&adcPars)) {
        fprintf(stderr, "Cannot set ADC parameters.\n");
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
    printf("-----------\nStatistics:\nADC: %lu samples, %lu overruns\n",
           (unsigned long)stats.AdcSamples, (unsigned long)stats.AdcOverruns);
    return true;
}

// Streams until a key is waiting or an error occurs. Returns true when streaming ended by
// a key without any error.
static bool RunEdgeDetector(IQM610* pModule) {
    HANDLE hEvents[ReadRequests];
    OVERLAPPED Overlapped[ReadRequests];
    short ReadBuffers[ReadRequests][ReadSamples];
    int r = 0;   // next read request, 0..31
    WORD s = 0;  // the value last written to the outputs
    bool bError = false;
    bool bResult;
    DWORD bytes;
    HANDLE hModule;

    if (!OpenModuleHandle()) {
        fprintf(stderr, "GetModuleHandle() failed.\n");
        return false;
    }
    hModule = Session.ModuleHandle;

    for (int i = 0; i < ReadRequests; i++) {
        hEvents[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (hEvents[i] == nullptr) {
            fprintf(stderr, "Cannot initialize events\n");
            for (int k = 0; k < i; k++) CloseHandle(hEvents[k]);
            return false;
        }
    }

    memset(Overlapped, 0, sizeof Overlapped);
    for (int i = 0; i < ReadRequests; i++) {
        Overlapped[i].hEvent = hEvents[i];
        if (!ReadFile(hModule, ReadBuffers[i], ReadBytes, nullptr, &Overlapped[i]) &&
            GetLastError() != ERROR_IO_PENDING) {
            fprintf(stderr, "ReadFile failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            goto shutdown;
        }
    }

    if (!pModule->START_ADC()) {
        fprintf(stderr, "Cannot start ADC\n");
        bError = true;
    }
    if (!pModule->TTL_OUT(0) || !pModule->ENABLE_TTL_OUT(1)) {
        fprintf(stderr, "Cannot enable TTL output\n");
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

        // Hysteresis over the block; values of exactly +-80 keep the state.
        WORD v = s;
        const short* in = ReadBuffers[r];
        for (DWORD i = 0; i < n; i++) {
            if (in[i] > UpperThreshold)
                v = 1;
            else if (in[i] < LowerThreshold)
                v = 0;
        }

        memset(&Overlapped[r], 0, sizeof Overlapped[r]);
        Overlapped[r].hEvent = hEvents[r];
        if (!ReadFile(hModule, ReadBuffers[r], ReadBytes, nullptr, &Overlapped[r]) &&
            GetLastError() != ERROR_IO_PENDING) {
            fprintf(stderr, "ReadFile failed (%lu)\n", (unsigned long)GetLastError());
            bError = true;
            break;
        }

        bool bWritten = true;
        if (v != s) bWritten = pModule->TTL_OUT(v) != 0;
        s = v;
        if (!bWritten) {
            fprintf(stderr, "Cannot write TTL!\n");
            bError = true;
            break;
        }

        r = (r + 1) % ReadRequests;
    }

shutdown:
    PrintStatistics(pModule);
    if (!pModule->STOP_ADC()) {
        fprintf(stderr, "Cannot stop ADC\n");
        bError = true;
    }
    if (!pModule->TTL_OUT(0) || !pModule->ENABLE_TTL_OUT(0)) {
        fprintf(stderr, "Cannot disable TTL output\n");
        bResult = false;
    } else {
        bResult = !bError;
    }

    // No buffer or event may go away while the module still holds a request on it.
    CancelIo(hModule);
    for (int i = 0; i < ReadRequests; i++) {
        GetOverlappedResult(hModule, &Overlapped[i], &bytes, TRUE);
        CloseHandle(hEvents[i]);
    }
    return bResult;
}

int main() {
    puts("** M24-610-MD: edge detector **\n");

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

    printf("Data rate: %.0f kHz\n", AdcRateKHz);
    DiscardKeys();
    puts("Press any key to exit...");
    fflush(stdout);

    // Raising the priority may be refused (no privilege); streaming goes on regardless.
    HANDLE hProcess = GetCurrentProcess();
    DWORD dwPriorityClass = GetPriorityClass(hProcess);
    SetPriorityClass(hProcess, HIGH_PRIORITY_CLASS);

    RunEdgeDetector(Session.pModule);

    SetPriorityClass(hProcess, dwPriorityClass);
    DiscardKeys();
    puts("Done.");
    Session.pModule->ReleaseInstance();
    return 0;
}
