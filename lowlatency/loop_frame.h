// The frame repeater and edge_detect share: start-up and connection with their exit
// statuses, the ADC set-up, the streaming phase around the loop (key prompt, priority,
// "Done."), the ring of overlapped reads on the data handle with its shutdown, and the
// statistics print. Each program keeps only its own texts, buffers and loop body.
//
// Failure messages go to standard error; every function that can fail prints its own
// message and returns failure.
#pragma once

#include <winapi.h>

#include "devaccess/session.h"

static const double AdcRateKHz = 100.0;  // one input at 100 kHz
static const int ReadRequests = 32;      // reads in flight, numbers 0..31
static const DWORD WaitTimeoutMs = 2000;  // every wait for a request

// ---- Program frame ---------------------------------------------------------------------

// Library version check and module interface: 0 with Session.pModule set, else the exit
// status (1 version mismatch, 2 no interface).
int CreateInterface();

// Slot scan, name and description, then the "Connected to" line.
bool ConnectToModule();

// The ADC stop before configuration.
bool StopAdcForSetUp(IQM610* pModule);

// One input (channel-list entry 0x0020) at AdcRateKHz.
bool SetAdcParameters(IQM610* pModule);

// After a failed connection or configuration: releases the interface, returns status 3.
int EndUnconfigured();

// Keys typed so far are dropped, the prompt is printed, the process raised to high
// priority. Returns the priority class to restore.
DWORD StartStreaming();

// Priority restored, the key that ended streaming consumed, "Done.", interface released.
// Returns exit status 0.
int EndStreaming(DWORD dwPriorityClass);

// The ADC stop at the end of streaming.
bool StopAdc(IQM610* pModule);

// The streaming statistics read once at the end: ADC counters, and with bDacCounters the
// DAC counters too.
bool PrintStatistics(IQM610* pModule, bool bDacCounters);

// ---- Requests on the data handle -------------------------------------------------------

// The loop's streaming state apart from its buffers: every request it keeps on the data
// handle, each with its own manual-reset event and OVERLAPPED record (read requests 0..31,
// then up to two write requests), and the error flag. The functions below that can fail
// print their message and set the flag.
static const int MaxRequests = ReadRequests + 2;

struct RequestRing {
    HANDLE hModule;
    int Count;
    HANDLE hEvents[MaxRequests];
    OVERLAPPED Overlapped[MaxRequests];
    bool bError;
};

// Opens the data handle, creates `count` events in number order (closing those created if
// one fails), zeroes every record and clears the error flag. Nothing is left to undo when
// it fails.
bool OpenRing(RequestRing* ring, int count);

// Zeroes record i, attaches event i and issues the read or the write. ERROR_IO_PENDING
// counts as issued.
bool IssueRead(RequestRing* ring, int i, void* buffer, DWORD bytes);
bool IssueWrite(RequestRing* ring, int i, const void* buffer, DWORD bytes);

// Fills the ring: read i into buffers + i * samples, for i = 0..31 in order.
bool IssueReads(RequestRing* ring, short* buffers, DWORD samples);

// The head of each pass of the loop. False when a key is waiting (it stays in the console
// input) or read r failed; otherwise read r has completed and *samples is the number of
// whole samples it delivered.
bool NextBlock(RequestRing* ring, int r, DWORD* samples);

// Cancels all I/O on the data handle, then waits for every request in number order and
// closes its event: no buffer or event goes away while the module still holds a request.
// Returns true when no error was flagged.
bool CloseRing(RequestRing* ring);
