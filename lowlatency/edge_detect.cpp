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

#include "loop_frame.h"

static const DWORD ReadSamples = 128;  // one block: 1.28 ms
static const short UpperThreshold = 80;
static const short LowerThreshold = -80;

// Connection steps, ADC stop and configuration. Prints its own failure message.
static bool ConnectAndConfigure(IQM610* pModule) {
    return ConnectToModule() && StopAdcForSetUp(pModule) && SetAdcParameters(pModule);
}

// The streaming statistics, read once at the end: the ADC counters only.
static bool PrintStatistics(IQM610* pModule) {
    StatisticsBlock stats;
    return PrintAdcStatistics(pModule, &stats);
}

// Streams until a key is waiting or an error occurs. Returns true when streaming ended by
// a key without any error.
static bool RunEdgeDetector(IQM610* pModule) {
    RequestRing ring;
    HANDLE hEvents[ReadRequests];
    OVERLAPPED Overlapped[ReadRequests];
    short ReadBuffers[ReadRequests][ReadSamples];
    int r = 0;   // next read request, 0..31
    DWORD n;     // samples in read r
    WORD s = 0;  // the value last written to the outputs

    if (!OpenRing(&ring, hEvents, Overlapped, ReadRequests)) return false;
    if (!IssueReads(&ring, &ReadBuffers[0][0], ReadSamples)) goto shutdown;

    if (!pModule->START_ADC()) {
        fprintf(stderr, "Cannot start ADC\n");
        ring.bError = true;
    }
    if (!pModule->TTL_OUT(0) || !pModule->ENABLE_TTL_OUT(1)) {
        fprintf(stderr, "Cannot enable TTL output\n");
        ring.bError = true;
        goto shutdown;
    }
    if (ring.bError) goto shutdown;

    while (NextBlock(&ring, r, &n)) {
        // Hysteresis over the block; values of exactly +-80 keep the state.
        WORD v = s;
        const short* in = ReadBuffers[r];
        for (DWORD i = 0; i < n; i++) {
            if (in[i] > UpperThreshold)
                v = 1;
            else if (in[i] < LowerThreshold)
                v = 0;
        }

        if (!IssueRead(&ring, r, ReadBuffers[r], ReadSamples * 2)) break;

        bool bWritten = true;
        if (v != s) bWritten = pModule->TTL_OUT(v) != 0;
        s = v;
        if (!bWritten) {
            fprintf(stderr, "Cannot write TTL!\n");
            ring.bError = true;
            break;
        }

        r = (r + 1) % ReadRequests;
    }

shutdown:
    PrintStatistics(pModule);
    if (!StopAdc(pModule)) ring.bError = true;
    if (!pModule->TTL_OUT(0) || !pModule->ENABLE_TTL_OUT(0)) {
        fprintf(stderr, "Cannot disable TTL output\n");
        ring.bError = true;
    }
    return CloseRing(&ring);
}

int main() {
    puts("** M24-610-MD: edge detector **\n");
    if (int status = CreateInterface()) return status;
    if (!ConnectAndConfigure(Session.pModule)) return EndUnconfigured();

    printf("Data rate: %.0f kHz\n", AdcRateKHz);
    DWORD dwPriorityClass = StartStreaming();
    RunEdgeDetector(Session.pModule);
    return EndStreaming(dwPriorityClass);
}
