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

#include "loop_frame.h"

static const DWORD ReadSamples = 320;        // one read block: 3.2 ms
static const WORD DacRateDivider = 1;        // 200000 / (1 + 1) = 100000 frames/s
static const WORD DacBlockFrames = 320;
static const DWORD DacBlockBytes = DacBlockFrames * 4;
static const int WriteRequests = 2;
static const int Requests = ReadRequests + WriteRequests;  // reads 0..31, writes 32 and 33
// The DAC plays the two silent blocks queued before the first converted one.
static const double DacLagMs = WriteRequests * DacBlockFrames / AdcRateKHz;

// Connection steps, converter stop and configuration. Prints its own failure message.
static bool ConnectAndConfigure(IQM610* pModule) {
    if (!ConnectToModule() || !StopAdcForSetUp(pModule)) return false;
    if (!pModule->STOP_DAC()) {
        fprintf(stderr, "Cannot stop DAC during initialization.\n");
        return false;
    }
    if (!SetAdcParameters(pModule)) return false;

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

// The streaming statistics, read once at the end: the ADC counters, then the DAC's.
static bool PrintStatistics(IQM610* pModule) {
    StatisticsBlock stats;
    if (!PrintAdcStatistics(pModule, &stats)) return false;
    printf("DAC: %lu samples, %lu underruns\n", (unsigned long)stats.DacSamples, (unsigned long)stats.DacUnderruns);
    return true;
}

// Streams until a key is waiting or an error occurs. Returns true when streaming ended by
// a key without any error.
static bool RunRepeater(IQM610* pModule) {
    RequestRing ring;
    HANDLE hEvents[Requests];
    OVERLAPPED Overlapped[Requests];
    short ReadBuffers[ReadRequests][ReadSamples];
    short DacBuffers[WriteRequests][DacBlockFrames * 2];
    int r = 0;  // next read request, 0..31
    int d = 0;  // next DAC buffer, 0 or 1 (write request 32 + d)
    DWORD n;    // samples in read r

    if (!OpenRing(&ring, hEvents, Overlapped, Requests)) return false;
    memset(DacBuffers, 0, sizeof DacBuffers);

    // The read ring: 32 blocks of input depth. Then two blocks of silence ahead of the
    // first converted block: this is the fixed lag.
    if (!IssueReads(&ring, &ReadBuffers[0][0], ReadSamples) ||
        !IssueWrite(&ring, ReadRequests, DacBuffers[0], DacBlockBytes) ||
        !IssueWrite(&ring, ReadRequests + 1, DacBuffers[1], DacBlockBytes))
        goto shutdown;

    if (!pModule->START_DAC()) {
        fprintf(stderr, "Cannot start DAC\n");
        ring.bError = true;
    }
    if (!pModule->START_ADC()) {
        fprintf(stderr, "Cannot start ADC\n");
        ring.bError = true;
        goto shutdown;
    }
    if (ring.bError) goto shutdown;

    while (NextBlock(&ring, r, &n)) {
        // DAC buffer d is free once the write last issued from it is done.
        if (WaitForSingleObject(ring.hEvents[ReadRequests + d], WaitTimeoutMs) != WAIT_OBJECT_0) {
            fprintf(stderr, "DAC write timeout.\n");
            ring.bError = true;
            break;
        }
        // A write that failed lost its block: the lag would no longer be the fixed one.
        DWORD written;
        if (!GetOverlappedResult(ring.hModule, &ring.Overlapped[ReadRequests + d], &written, TRUE)) {
            fprintf(stderr, "Async write failed (%lu)\n", (unsigned long)GetLastError());
            ring.bError = true;
            break;
        }

        // Channel 0: the sample times 4, cut to 16 bits; channel 1: 0.
        const short* in = ReadBuffers[r];
        short* out = DacBuffers[d];
        for (DWORD i = 0; i < n; i++) {
            out[2 * i] = (short)(WORD)((DWORD)(WORD)in[i] << 2);
            out[2 * i + 1] = 0;
        }

        if (!IssueRead(&ring, r, ReadBuffers[r], ReadSamples * 2) ||
            !IssueWrite(&ring, ReadRequests + d, DacBuffers[d], n * 4))
            break;

        r = (r + 1) % ReadRequests;
        d = 1 - d;
    }

shutdown:
    PrintStatistics(pModule);
    if (!pModule->STOP_DAC()) {
        fprintf(stderr, "Cannot stop DAC\n");
        ring.bError = true;
        pModule->STOP_DAC();  // once more: the converter must not run on after the program
    }
    if (!StopAdc(pModule)) ring.bError = true;
    return CloseRing(&ring);
}

int main() {
    puts("** M24-610-MD: low latency repeater **\n");
    if (int status = CreateInterface()) return status;
    if (!ConnectAndConfigure(Session.pModule)) return EndUnconfigured();

    printf("Data rate: %.0f kHz, DAC-to-ADC lag: %.3f ms\n", AdcRateKHz, DacLagMs);
    DWORD dwPriorityClass = StartStreaming();
    RunRepeater(Session.pModule);
    return EndStreaming(dwPriorityClass);
}
