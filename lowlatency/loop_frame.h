// The frame repeater and edge_detect share: start-up and connection with their exit
// statuses, the ADC set-up, the streaming phase around the loop (key prompt, priority,
// "Done."), the ring of overlapped requests on the data handle with its shutdown, and the
// ADC part of the statistics print. Each program keeps its own texts, buffers, ring size,
// further statistics and loop body.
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

// The first step of each program's statistics print, read once at the end: reads the
// streaming statistics into *pStats ("Cannot query device diagnostics." when it cannot) and
// prints the heading and the ADC counters. The program prints any further counters itself.
bool PrintAdcStatistics(IQM610* pModule, StatisticsBlock* pStats);

// ---- Requests on the data handle -------------------------------------------------------

// The loop's streaming state apart from its buffers: every request it keeps on the data
// handle, each with its own manual-reset event and OVERLAPPED record, and the error flag.
// Read requests are numbers 0..31; a program that also writes numbers its writes after
// them. The events and records are the program's own arrays, one element per request,
// sized by the program. The functions below that can fail print their message and set the
// flag.
struct RequestRing {
    HANDLE hModule;
    int Count;
    HANDLE* hEvents;          // Count events
    OVERLAPPED* Overlapped;   // Count records
    bool bError;
};

// Opens the data handle, creates `count` events into hEvents in number order (closing
// those created if one fails), zeroes the `count` records of Overlapped and clears the
// error flag. Nothing is left to undo when it fails.
bool OpenRing(RequestRing* ring, HANDLE* hEvents, OVERLAPPED* Overlapped, int count);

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
