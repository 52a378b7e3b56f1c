// adc_stats: records a number of frames of ADC inputs 0 and 1 of the first M610 module and
// prints the minimum, maximum and mean code of each input.
//
//   adc_stats [frames]      frames per input, 1..10000000 (default 50000: one second)
//
// It connects through the connection frame of devaccess, streams with four overlapped reads
// in flight on the module's data handle, and keeps running figures per input, so it needs no
// buffer for the whole recording. Exit status: 0 after the figures (and on the frame's own
// connection failures, which end through AbortProgram with its message), 1 when recording
// fails, 2 for a bad command line.
#include <winapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "devaccess/session.h"

static const double AdcRateKHz = 100.0;        // total over both inputs: 50000 frames/s
static const unsigned long DefaultFrames = 50000;
static const unsigned long MaxFrames = 10000000;
static const int RequestCount = 4;              // reads in flight
static const DWORD BlockSamples = 4096;         // per read: 2048 frames
static const DWORD BlockTimeoutMs = 5000;       // a block that takes longer means no data comes

struct InputFigures {
    unsigned long count;
    int min;
    int max;
    long long sum;
};

static InputFigures Figures[2];
static unsigned long long SamplesWanted;
static unsigned long long SamplesTaken;

static OVERLAPPED Request[RequestCount];
static HANDLE hRequestEvent[RequestCount];
static bool bInFlight[RequestCount];
static short Block[RequestCount][BlockSamples];

// Counts delivered samples into the figures. The module interleaves the channel list, so
// sample number i of the stream belongs to input i % 2, whatever the read it arrived in.
static void f_TakeSamples(const short* samples, DWORD count) {
    for (DWORD i = 0; i < count && SamplesTaken < SamplesWanted; i++, SamplesTaken++) {
        InputFigures& f = Figures[SamplesTaken % 2];
        int code = samples[i];
        if (f.count == 0 || code < f.min) f.min = code;
        if (f.count == 0 || code > f.max) f.max = code;
        f.sum += code;
        f.count++;
    }
}

static bool f_IssueRead(int k) {
    Request[k] = OVERLAPPED();
    Request[k].hEvent = hRequestEvent[k];
    if (!ReadFile(Session.ModuleHandle, Block[k], BlockSamples * sizeof(short), NULL, &Request[k]) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    bInFlight[k] = true;
    return true;
}

// Cancels what is still in flight and waits for each request before its event goes.
static void f_EndReads() {
    CancelIo(Session.ModuleHandle);
    for (int k = 0; k < RequestCount; k++) {
        DWORD bytes = 0;
        if (bInFlight[k]) GetOverlappedResult(Session.ModuleHandle, &Request[k], &bytes, TRUE);
        bInFlight[k] = false;
        if (hRequestEvent[k] != NULL) CloseHandle(hRequestEvent[k]);
        hRequestEvent[k] = NULL;
    }
}

// Ends a failed recording: message on standard error, converter and reads stopped, the
// interface released, exit status 1.
[[noreturn]] static void f_Fail(const char* message, DWORD error) {
    fflush(stdout);
    if (error != 0)
        fprintf(stderr, "%s (error %lu)\n", message, (unsigned long)error);
    else
        fprintf(stderr, "%s\n", message);
    Session.pModule->STOP_ADC();
    f_EndReads();
    Session.pModule->ReleaseInstance();
    exit(1);
}

static bool f_ParseFrames(const char* text, unsigned long* frames) {
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < 1 || value > MaxFrames)
        return false;
    *frames = value;
    return true;
}

int main(int argc, char** argv) {
    unsigned long frames = DefaultFrames;
    if (argc > 2 || (argc == 2 && !f_ParseFrames(argv[1], &frames))) {
        fprintf(stderr, "usage: adc_stats [frames]   (1..%lu frames per input, default %lu)\n",
                MaxFrames, DefaultFrames);
        return 2;
    }

    SetAbortDiscardsKeys(false);
    CheckLibraryVersion();
    ConnectModule(true, true, "Connected to %s (S/N %s, Fosc = %.0f MHz).\n");

    ADC_PARS ap = {};
    ap.ChannelCount = 2;
    ap.ChannelList[0] = 0;
    ap.ChannelList[1] = 1;
    ap.AdcRate = AdcRateKHz;
    if (!Session.pModule->STOP_ADC()) f_Fail("Cannot stop ADC", 0);
    if (!Session.pModule->SET_ADC_PARS(&ap)) f_Fail("Cannot set ADC parameters", 0);
    // The library writes back the rate it applied.
    double framesPerSecond = ap.AdcRate * 1000.0 / ap.ChannelCount;

    SamplesWanted = 2ULL * frames;
    for (int k = 0; k < RequestCount; k++) {
        hRequestEvent[k] = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (hRequestEvent[k] == NULL) f_Fail("Cannot create events", GetLastError());
    }
    for (int k = 0; k < RequestCount; k++)
        if (!f_IssueRead(k)) f_Fail("ReadFile() failed during start", GetLastError());
    if (!Session.pModule->START_ADC()) f_Fail("Cannot start ADC", 0);

    // The reads complete in the order they were issued: take the oldest, count what it
    // delivered, and give it a new block while more samples are wanted.
    for (int k = 0; SamplesTaken < SamplesWanted; k = (k + 1) % RequestCount) {
        if (WaitForSingleObject(hRequestEvent[k], BlockTimeoutMs) != WAIT_OBJECT_0)
            f_Fail("No ADC data arrives", 0);
        DWORD bytes = 0;
        BOOL ok = GetOverlappedResult(Session.ModuleHandle, &Request[k], &bytes, FALSE);
        DWORD error = ok ? 0 : GetLastError();
        bInFlight[k] = false;
        f_TakeSamples(Block[k], bytes / sizeof(short));
        if (!ok) f_Fail("Data stream interrupted", error);
        if (SamplesTaken < SamplesWanted && !f_IssueRead(k)) f_Fail("ReadFile() failed", GetLastError());
    }

    if (!Session.pModule->STOP_ADC()) f_Fail("Cannot stop ADC", 0);
    f_EndReads();

    printf("Recorded %lu frames of inputs 0 and 1 at %.0f frames/s.\n", frames, framesPerSecond);
    for (int input = 0; input < 2; input++)
        printf("input %d: min %d, max %d, mean %.2f\n", input, Figures[input].min, Figures[input].max,
               (double)Figures[input].sum / (double)Figures[input].count);
    AbortProgram("Done.\n");
}
