// The frame repeater and edge_detect share (see loop_frame.h).
#include "loop_frame.h"

#include <cstdio>
#include <cstring>

// Takes a streaming program from the library check to its exit status. The set-up functions build
// on one another through the shared Session, so they run in the order interface, connection, ADC
// stop, ADC parameters. Streaming then goes through a RequestRing: OpenRing, IssueReads, NextBlock
// for each read in issue order with IssueRead queuing the emptied buffer again, and CloseRing
// last. An error on an opened ring sets bError, which stays set until CloseRing turns it into the
// result.
static const WORD AdcChannelEntry = 0x0020;  // input 0

// ---- Program frame ---------------------------------------------------------------------

int CreateInterface() {
    DWORD version = GetDllVersion();
    // The match is exact, so a newer library is refused too. The high word is the major number:
    // 0x00030002 would print as 3.2.
    if (version != RequiredDllVersion) {
        fprintf(stderr, "qusbapi.dll version mismatch (found %lu.%lu, need %u.%u)\n",
                (unsigned long)(version >> 16), (unsigned long)(version & 0xFFFF), 3u, 3u);
        return 1;
    }
    if (!CreateModuleInterface()) {
        fprintf(stderr, "Cannot create module interface.\n");
        return 2;
    }
    return 0;
}

bool ConnectToModule() {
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
    return true;
}

bool StopAdcForSetUp(IQM610* pModule) {
    if (!pModule->STOP_ADC()) {
        fprintf(stderr, "Cannot stop ADC during initialization.\n");
        return false;
    }
    return true;
}

bool SetAdcParameters(IQM610* pModule) {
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

int EndUnconfigured() {
    Session.pModule->ReleaseInstance();
    return 3;
}

DWORD StartStreaming() {
    DiscardKeys();
    puts("Press any key to exit...");
    // Without the flush the prompt could sit in the buffer during streaming when output goes to a
    // pipe.
    fflush(stdout);

    // Raising the priority may be refused (no privilege); streaming goes on regardless.
    HANDLE hProcess = GetCurrentProcess();
    DWORD dwPriorityClass = GetPriorityClass(hProcess);
    SetPriorityClass(hProcess, HIGH_PRIORITY_CLASS);
    return dwPriorityClass;
}

int EndStreaming(DWORD dwPriorityClass) {
    SetPriorityClass(GetCurrentProcess(), dwPriorityClass);
    // Takes the key that NextBlock left pending, so it does not reach the shell.
    DiscardKeys();
    puts("Done.");
    Session.pModule->ReleaseInstance();
    return 0;
}

bool StopAdc(IQM610* pModule) {
    if (!pModule->STOP_ADC()) {
        fprintf(stderr, "Cannot stop ADC\n");
        pModule->STOP_ADC();  // once more: the converter must not run on after the program
        // False even if the second stop worked, so the caller still records an error.
        return false;
    }
    return true;
}

bool PrintAdcStatistics(IQM610* pModule, StatisticsBlock* pStats) {
    if (!pModule->ReadModuleMemory(reinterpret_cast<BYTE*>(pStats), sizeof *pStats,
                                   ModuleMemory::StatisticsBlock)) {
        fprintf(stderr, "Cannot query device diagnostics.\n");
        return false;
    }
    printf("-----------\nStatistics:\nADC: %lu samples, %lu overruns\n", (unsigned long)pStats->AdcSamples,
           (unsigned long)pStats->AdcOverruns);
    return true;
}

// ---- Requests on the data handle -------------------------------------------------------

bool OpenRing(RequestRing* ring, HANDLE* hEvents, OVERLAPPED* Overlapped, int count) {
    if (!OpenModuleHandle()) {
        fprintf(stderr, "GetModuleHandle() failed.\n");
        return false;
    }
    ring->hModule = Session.ModuleHandle;
    ring->Count = count;
    ring->hEvents = hEvents;
    ring->Overlapped = Overlapped;
    for (int i = 0; i < count; i++) {
        // Manual-reset, so a wait leaves the event signalled for later calls on the same request;
        // issuing the request again resets it.
        ring->hEvents[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (ring->hEvents[i] == nullptr) {
            fprintf(stderr, "Cannot initialize events\n");
            // If event 5 fails, events 0 to 4 are closed here, so CloseRing must not follow a
            // failed OpenRing.
            for (int k = 0; k < i; k++) CloseHandle(ring->hEvents[k]);
            return false;
        }
    }
    // A zeroed record does not read as pending, so CloseRing's wait returns at once for requests
    // that were never issued.
    memset(ring->Overlapped, 0, count * sizeof *ring->Overlapped);
    ring->bError = false;
    return true;
}

// Request i must not be in flight, because zeroing its record would wipe the state of a pending
// transfer.
static OVERLAPPED* Attach(RequestRing* ring, int i) {
    OVERLAPPED* pOverlapped = &ring->Overlapped[i];
    memset(pOverlapped, 0, sizeof *pOverlapped);
    pOverlapped->hEvent = ring->hEvents[i];
    return pOverlapped;
}

// The result of an issue; prints "<call> failed (<last error>)" when it was refused.
static bool Issued(RequestRing* ring, BOOL bDone, const char* call) {
    // The last error counts only when the call returned FALSE. A read that finishes at once is
    // still collected through NextBlock.
    if (bDone || GetLastError() == ERROR_IO_PENDING) return true;
    fprintf(stderr, "%s failed (%lu)\n", call, (unsigned long)GetLastError());
    ring->bError = true;
    return false;
}

bool IssueRead(RequestRing* ring, int i, void* buffer, DWORD bytes) {
    return Issued(ring, ReadFile(ring->hModule, buffer, bytes, nullptr, Attach(ring, i)), "ReadFile");
}

bool IssueWrite(RequestRing* ring, int i, const void* buffer, DWORD bytes) {
    return Issued(ring, WriteFile(ring->hModule, buffer, bytes, nullptr, Attach(ring, i)), "WriteFile");
}

// With 320 samples, read 3 starts at sample 960 and asks for 640 bytes. A refusal leaves the
// earlier reads in flight, so CloseRing is still needed.
bool IssueReads(RequestRing* ring, short* buffers, DWORD samples) {
    for (int i = 0; i < ReadRequests; i++)
        if (!IssueRead(ring, i, buffers + i * samples, samples * 2)) return false;
    return true;
}

bool NextBlock(RequestRing* ring, int r, DWORD* samples) {
    // Returning here leaves bError alone, which is how a key press differs from a failure.
    if (_kbhit()) return false;  // the key stays pending; main consumes it

    if (WaitForSingleObject(ring->hEvents[r], WaitTimeoutMs) != WAIT_OBJECT_0) {
        fprintf(stderr, "Error waiting for data\n");
        ring->bError = true;
        return false;
    }
    DWORD bytes;
    // The event only tells that the read ended; this call tells whether it succeeded and how many
    // bytes arrived.
    if (!GetOverlappedResult(ring->hModule, &ring->Overlapped[r], &bytes, TRUE)) {
        fprintf(stderr, "Async read failed (%lu)\n", (unsigned long)GetLastError());
        ring->bError = true;
        return false;
    }
    *samples = bytes / 2;
    return true;
}

bool CloseRing(RequestRing* ring) {
    CancelIo(ring->hModule);
    for (int i = 0; i < ring->Count; i++) {
        DWORD bytes;
        // Cancelled requests fail here as expected, so the result is ignored and bError keeps only
        // streaming errors.
        GetOverlappedResult(ring->hModule, &ring->Overlapped[i], &bytes, TRUE);
        CloseHandle(ring->hEvents[i]);
    }
    return !ring->bError;
}
