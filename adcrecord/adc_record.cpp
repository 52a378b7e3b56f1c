// adc_record: records ADC inputs 0 and 1 of the first M610 module at 100 kHz into numbered
// raw files adc001.dat, adc002.dat, ... in the current directory, under keyboard control:
// [A] starts and stops a recording, [S] puts the module to sleep, [Esc] ends the program.
//
// Three threads. main connects, prepares the module, prints what the acquisition thread
// reports and shuts down. ControlThread reads the keyboard and hands each command to
// ADC_Thread through the command word and its auto-reset event. ADC_Thread makes every
// module call after start-up, under the module lock, and posts its messages to main
// through a one-slot mailbox and a manual-reset event. A message that must not be replaced
// before it is read (a hole in a recording, a lost tail) waits until main has printed it.
//
// A data file holds whole frames (one sample of each channel) only. At a stop by command the
// samples the module still holds are read out after the converter's stop, so the file ends
// with the last frame the module acquired; whatever is missing all the same is counted from
// the module's statistics and told in a line of its own before "ADC stopped".
#include <winapi.h>

#include <atomic>
#include <cstdio>

#include "devaccess/session.h"

static const unsigned AdcFrequencyHz = 100000;
static const DWORD BlockBytes = 200000;  // one read request: 100000 samples
static const DWORD FrameBytes = 4;       // one sample of each of the two channels
static const DWORD RestReadTimeoutMs = 1000;  // a read of what the module holds after the stop
static const SIZE_T ThreadStackSize = 8192;

// Command codes in Control.
static const LONG CommandStartStop = 1;
static const LONG CommandExit = 2;
static const LONG CommandSleep = 3;

static const int KeyEscape = 27;

static ADC_PARS ap;                          // filled by main, applied at every start
static short ADC_Buf[2][BlockBytes / 2];     // two halves, one read request each
static std::atomic<LONG> Control{0};         // latest command: ControlThread -> ADC_Thread
static HANDLE hControlEvent;                 // auto-reset: a command is waiting in Control
static std::atomic<const char*> pThreadMessage{nullptr};  // message slot: ADC_Thread -> main
static HANDLE hThreadMsgEvent;               // manual-reset: a message is waiting
static std::atomic<bool> bPrintingMsg{false};  // main is taking or printing a message
static HANDLE hMsgPrintedEvent;              // auto-reset: main has printed a message
static CRITICAL_SECTION cs;                  // held by ADC_Thread around module calls
static BYTE bConst_1 = 1;                    // written to SleepByte

// Acquisition state, touched by ADC_Thread only.
static OVERLAPPED ReadRequest[2];
static HANDLE hReadEvent[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
static bool bReadInFlight[2];
static int CurrentHalf;
static HANDLE hDataFile = INVALID_HANDLE_VALUE;
static DWORD AdcOverrunsAtStart;             // the module's overrun count when the recording started
static DWORD SamplesWritten;                 // samples of the recording in the file (modulo 2^32)
static short HeldSample;                     // a channel-0 sample waiting for its partner
static bool bHeldSample;

// Posts a message for main to print. A message not yet printed is replaced.
static void f_ThreadMsg(const char* msg) {
    pThreadMessage.store(msg);
    SetEvent(hThreadMsgEvent);
}

// Waits until the slot is empty and main is done printing what it took from it.
static void f_WaitMsgPrinted() {
    while (pThreadMessage.load() != nullptr || bPrintingMsg.load()) WaitForSingleObject(hMsgPrintedEvent, INFINITE);
}

// Posts a message that no later one may replace: it goes out once the message before it
// is printed, and returns when it is printed itself.
static void f_ThreadMsgKept(const char* msg) {
    f_WaitMsgPrinted();
    f_ThreadMsg(msg);
    f_WaitMsgPrinted();
}

// Prints the waiting message, if any, behind the thread's name, and empties the slot.
static void f_PrintThreadMsg(const char* name) {
    bPrintingMsg.store(true);
    const char* msg = pThreadMessage.exchange(nullptr);
    if (msg != nullptr) {
        printf("%s: %s\n", name, msg);
        fflush(stdout);
    }
    bPrintingMsg.store(false);
    SetEvent(hMsgPrintedEvent);
}

// Closes each valid handle of the array and marks its slot invalid.
static void f_CloseHandles(int count, void** handles) {
    for (int i = 0; i < count; i++) {
        if (handles[i] == INVALID_HANDLE_VALUE) continue;
        CloseHandle(handles[i]);
        handles[i] = INVALID_HANDLE_VALUE;
    }
}

// Issues the overlapped read of one buffer half (all of it, or its first `bytes`) on a
// freshly zeroed request.
static bool f_IssueRead(int half, DWORD bytes = BlockBytes) {
    ReadRequest[half] = OVERLAPPED();
    ReadRequest[half].hEvent = hReadEvent[half];
    if (!ReadFile(Session.ModuleHandle, ADC_Buf[half], bytes, NULL, &ReadRequest[half]) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    bReadInFlight[half] = true;
    return true;
}

// Appends whole frames to the data file. A write that stops short (a full disk, a size
// limit) is taken back to its last whole frame, so that the file never ends inside a frame.
static bool f_WriteFrames(const void* data, DWORD bytes) {
    DWORD written = 0;
    bool ok = WriteFile(hDataFile, data, bytes, &written, NULL) && written == bytes;
    DWORD torn = written % FrameBytes;
    if (torn != 0) {
        LONG high = -1;  // a 64-bit move back by `torn` bytes
        if (SetFilePointer(hDataFile, -static_cast<LONG>(torn), &high, FILE_CURRENT) != INVALID_SET_FILE_POINTER ||
            GetLastError() == ERROR_SUCCESS)
            SetEndOfFile(hDataFile);
    }
    SamplesWritten += (written - torn) / 2;
    return ok;
}

// Writes the first bytes of a buffer half to the data file; a short write is a failure.
// A read may end inside a frame: its last sample then waits for its partner, the first
// sample of the next block, and the two go to the file together.
static bool f_WriteBlock(int half, DWORD bytes) {
    const short* data = ADC_Buf[half];
    DWORD samples = bytes / 2;
    if (samples > 0 && bHeldSample) {
        short frame[2] = {HeldSample, data[0]};
        bHeldSample = false;
        if (!f_WriteFrames(frame, FrameBytes)) return false;
        data++;
        samples--;
    }
    DWORD whole = samples - samples % 2;
    if (whole > 0 && !f_WriteFrames(data, whole * 2)) return false;
    if (whole < samples) {
        HeldSample = data[whole];
        bHeldSample = true;
    }
    return true;
}

// Cancels the reads in flight and waits until each has finished, the older one first.
// With keepData, what each one received before the cancel is written to the file, so that
// a recording stopped by the user keeps everything the module delivered. Returns keepData,
// or false once a write failed (its message posted).
static bool f_EndReads(bool keepData) {
    CancelIo(Session.ModuleHandle);
    for (int k = 0; k < 2; k++) {
        int half = (CurrentHalf + k) % 2;
        if (!bReadInFlight[half]) continue;
        DWORD bytes = 0;
        GetOverlappedResult(Session.ModuleHandle, &ReadRequest[half], &bytes, TRUE);
        bReadInFlight[half] = false;
        if (keepData && bytes > 0 && !f_WriteBlock(half, bytes)) {
            f_ThreadMsgKept("File write error, stopping ADC");
            keepData = false;
        }
    }
    return keepData;
}

// After the converter's stop and the cancel: reads the `samples` the module still holds in
// its FIFO into the file, in blocks. The module serves each read at once from what it holds;
// one not complete within RestReadTimeoutMs (the module holds less than its counters say)
// is cancelled with what it got, and nothing more is asked for.
static void f_ReadRest(DWORD samples) {
    while (samples > 0) {
        DWORD bytes = samples < BlockBytes / 2 ? samples * 2 : BlockBytes;
        ResetEvent(hReadEvent[0]);
        if (!f_IssueRead(0, bytes)) return;
        if (WaitForSingleObject(hReadEvent[0], RestReadTimeoutMs) != WAIT_OBJECT_0) CancelIo(Session.ModuleHandle);
        DWORD got = 0;
        GetOverlappedResult(Session.ModuleHandle, &ReadRequest[0], &got, TRUE);
        bReadInFlight[0] = false;
        if (got > 0 && !f_WriteBlock(0, got)) {
            f_ThreadMsgKept("File write error, stopping ADC");
            return;
        }
        if (got < bytes) return;
        samples -= got / 2;
    }
}

// Reads the module's count of samples it had to drop because its FIFO was full and, with
// `acquired`, of the samples it acquired since the converter's start.
static bool f_ReadAdcOverruns(DWORD* count, DWORD* acquired = NULL) {
    StatisticsBlock stats;
    if (!Session.pModule->ReadModuleMemory(reinterpret_cast<BYTE*>(&stats), sizeof stats,
                                           ModuleMemory::StatisticsBlock))
        return false;
    *count = stats.AdcOverruns;
    if (acquired != NULL) *acquired = stats.AdcSamples;
    return true;
}

// Closes the read events and the data file of the recording.
static void f_CloseRecording() {
    f_CloseHandles(2, hReadEvent);
    f_CloseHandles(1, &hDataFile);
}

// Puts the module into sleep mode.
static void f_SleepWrite() {
    EnterCriticalSection(&cs);
    if (Session.pModule->WriteModuleMemory(&bConst_1, 1, ModuleMemory::SleepByte))
        f_ThreadMsg("Sleep mode engaged");
    else
        f_ThreadMsg("Cannot enter sleep mode");
    LeaveCriticalSection(&cs);
}

// Ends a recording: converter first, then the reads. Stopping the converter before the
// reads are cancelled leaves no samples behind in the module: any sample taken after the
// cancel would otherwise wait in the module and arrive at the head of the next recording.
// With the converter the module's statistics are read: what it acquired up to the stop,
// and how many samples it dropped while the recording ran.
// A stop by command keeps the delivered samples, then reads what the module still holds
// (samples a program that fell behind had not yet taken), and reports the converter's stop
// once the file is complete and closed; after a failure (its message already posted) the
// file gets nothing more and the converter's stop is not reported. Samples acquired but not
// in the file are told before that: as the overrun count when they are exactly the dropped
// ones, else as the whole count missing.
static void f_StopRecording(bool byCommand) {
    EnterCriticalSection(&cs);
    BOOL stopped = Session.pModule->STOP_ADC();
    DWORD overruns = 0, acquired = 0;
    bool overrunsKnown = f_ReadAdcOverruns(&overruns, &acquired);
    LeaveCriticalSection(&cs);
    bool keepData = f_EndReads(byCommand);
    if (keepData && stopped && overrunsKnown) {
        // Still in the module: acquired, less what it dropped and what came (a sample
        // waiting for its partner included). More than it acquired cannot be: the counters
        // do not agree with the data, and nothing is asked for.
        DWORD inModule = acquired - overruns - SamplesWritten - (bHeldSample ? 1 : 0);
        if (inModule <= acquired) f_ReadRest(inModule);
    }
    f_CloseRecording();
    DWORD dropped = overruns - AdcOverrunsAtStart;
    DWORD missing = acquired - SamplesWritten;  // a sample without its partner included
    if (!overrunsKnown) {
        f_ThreadMsgKept("Cannot read the overrun count, samples may be lost");
    } else if (missing != dropped && missing != 0) {
        char lossText[64];  // main has printed it when f_ThreadMsgKept returns
        snprintf(lossText, sizeof lossText, "Recording incomplete, samples lost: %lu",
                 static_cast<unsigned long>(missing));
        f_ThreadMsgKept(lossText);
    } else if (dropped != 0) {
        char lossText[64];
        snprintf(lossText, sizeof lossText, "FIFO overrun, samples lost: %lu", static_cast<unsigned long>(dropped));
        f_ThreadMsgKept(lossText);
    }
    if (byCommand) f_ThreadMsg(stopped ? "ADC stopped" : "Cannot stop ADC");
}

// Start sequence: parameters, new data file, first read, converter start. Returns true
// when the recording runs; on failure everything it made is undone (the file stays).
static bool f_StartRecording(unsigned fileCounter) {
    static char FileName[32];
    hReadEvent[0] = CreateEventA(NULL, TRUE, FALSE, NULL);
    hReadEvent[1] = CreateEventA(NULL, TRUE, FALSE, NULL);
    // A read without its event would never be seen to complete: its block would be lost.
    if (hReadEvent[0] == NULL || hReadEvent[1] == NULL) {
        for (HANDLE& event : hReadEvent)
            if (event == NULL) event = INVALID_HANDLE_VALUE;
        f_ThreadMsg("Cannot create read events");
        f_CloseRecording();
        return false;
    }
    CurrentHalf = 0;
    SamplesWritten = 0;
    bHeldSample = false;
    EnterCriticalSection(&cs);
    if (!Session.pModule->SET_ADC_PARS(&ap)) {
        f_ThreadMsg("Cannot set ADC parameters");
        LeaveCriticalSection(&cs);
        f_CloseRecording();
        return false;
    }
    snprintf(FileName, sizeof FileName, "adc%03u.dat", fileCounter);
    hDataFile = CreateFileA(FileName, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_WRITE_THROUGH,
                            NULL);
    if (hDataFile == INVALID_HANDLE_VALUE) {
        f_ThreadMsg("Cannot create data file");
        LeaveCriticalSection(&cs);
        f_CloseRecording();
        return false;
    }
    if (!f_IssueRead(0)) {
        f_ThreadMsg("ReadFile() failed during start");
        f_CloseRecording();
        LeaveCriticalSection(&cs);
        return false;
    }
    if (!Session.pModule->START_ADC()) {
        f_ThreadMsg("Cannot start ADC");
        f_EndReads(false);
        f_CloseRecording();
        LeaveCriticalSection(&cs);
        return false;
    }
    // The overrun count the recording starts from. The converter's start normally clears
    // it; when it cannot be read, every overrun counted at the end is taken as this one's.
    if (!f_ReadAdcOverruns(&AdcOverrunsAtStart)) AdcOverrunsAtStart = 0;
    f_ThreadMsg("ADC started");
    LeaveCriticalSection(&cs);
    CurrentHalf = 1;
    return true;
}

static DWORD WINAPI ADC_Thread(LPVOID) {
    unsigned fileCounter = 1;
    bool bRecording = false;

    for (;;) {
        if (!bRecording) {
            // Idle: wait for a command.
            WaitForSingleObject(hControlEvent, INFINITE);
            LONG command = Control.load();
            if (command == CommandExit) return 0;
            if (command == CommandSleep) f_SleepWrite();
            if (command == CommandStartStop && f_StartRecording(fileCounter)) {
                fileCounter++;
                bRecording = true;
            }
            continue;
        }

        // Recording: two reads in flight, one per buffer half. Re-issue the current half,
        // then wait for the other one, the older of the two.
        if (!f_IssueRead(CurrentHalf)) {
            f_ThreadMsg("ReadFile() failed, stopping ADC");
            f_StopRecording(false);
            bRecording = false;
            continue;
        }
        CurrentHalf ^= 1;
        HANDLE waitList[2] = {hControlEvent, hReadEvent[CurrentHalf]};
        DWORD waitResult;
        LONG command;
        do {
            waitResult = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
            command = Control.load();
        } while (waitResult == WAIT_OBJECT_0 && command != CommandStartStop &&
                 command != CommandExit && command != CommandSleep);

        if (waitResult == WAIT_OBJECT_0) {
            // Stop on command.
            f_StopRecording(true);
            command = Control.load();
            if (command == CommandSleep) f_SleepWrite();
            if (command == CommandExit) return 0;
            bRecording = false;
            continue;
        }

        // The older read has finished: write what it delivered.
        ResetEvent(hReadEvent[CurrentHalf]);
        f_ThreadMsg("data...");
        DWORD bytes = 0;
        bool bReadFailed = !GetOverlappedResult(Session.ModuleHandle, &ReadRequest[CurrentHalf], &bytes, FALSE);
        if (!bReadFailed || GetLastError() != ERROR_IO_INCOMPLETE) bReadInFlight[CurrentHalf] = false;
        if (bReadFailed) {
            // The file ends here, with its last whole frame.
            f_ThreadMsg("Data stream interrupted, stopping ADC");
        }
        if (!f_WriteBlock(CurrentHalf, bytes)) {
            f_ThreadMsg("File write error, stopping ADC");
            f_StopRecording(false);
            bRecording = false;
        } else if (bReadFailed) {
            f_StopRecording(false);
            bRecording = false;
        }
    }
}

static DWORD WINAPI ControlThread(LPVOID) {
    for (;;) {
        int key = _getch();
        if (key == 'A' || key == 'a') {
            Control.store(CommandStartStop);
            SetEvent(hControlEvent);
        } else if (key == 'S' || key == 's') {
            Control.store(CommandSleep);
            SetEvent(hControlEvent);
        } else if (key == KeyEscape) {
            Control.store(CommandExit);
            SetEvent(hControlEvent);
            return 0;
        }
    }
}

int main() {
    puts("** M-610 ADC test **\n");
    SetAbortDiscardsKeys(false);

    CheckLibraryVersion();
    ConnectModule(true, true, "Connected to %s (S/N %s, Fosc = %.0f MHz).\n");
    printf("Ready to test with ADC frequency %u Hz.\n\n", AdcFrequencyHz);

    ap.AdcWord10 = 15;
    ap.AdcWord12 = 1000;
    ap.ChannelCount = 2;
    ap.ChannelList[0] = 0;
    ap.ChannelList[1] = 1;
    ap.AdcRate = AdcFrequencyHz / 1000.0;

    // Recordings of earlier runs go: every "adc*.dat" of the current directory.
    WIN32_FIND_DATAA found;
    HANDLE hFind = FindFirstFileA("adc*.dat", &found);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileA(found.cFileName);
        } while (FindNextFileA(hFind, &found));
        FindClose(hFind);
    }

    if (!Session.pModule->STOP_ADC()) AbortProgram("Cannot stop ADC.\n");

    hControlEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
    hThreadMsgEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    hMsgPrintedEvent = CreateEventA(NULL, FALSE, FALSE, NULL);

    puts("[A]   - start/stop ADC");
    puts("[S]   - sleep (uses ADC thread)");
    puts("[Esc] - exit");
    DiscardKeys();
    // Standard output may be a pipe: let whoever reads it see the help now.
    fflush(stdout);

    if (hControlEvent == NULL || hThreadMsgEvent == NULL || hMsgPrintedEvent == NULL)
        AbortProgram("Cannot create events.\n");
    InitializeCriticalSection(&cs);
    HANDLE hAdcThread = CreateThread(NULL, ThreadStackSize, ADC_Thread, NULL, 0, NULL);
    if (hAdcThread == NULL) AbortProgram("Cannot start the ADC thread.\n");
    HANDLE hControlThread = CreateThread(NULL, ThreadStackSize, ControlThread, NULL, 0, NULL);
    if (hControlThread == NULL) {
        // Without the keyboard thread nothing could end the program: end the ADC thread now.
        Control.store(CommandExit);
        SetEvent(hControlEvent);
        WaitForSingleObject(hAdcThread, INFINITE);
        AbortProgram("Cannot start the keyboard thread.\n");
    }

    // Print the acquisition messages until the keyboard thread ends (Escape).
    HANDLE waitList[2] = {hControlThread, hThreadMsgEvent};
    while (WaitForMultipleObjects(2, waitList, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // Reset first: a message posted meanwhile sets the event again.
        ResetEvent(hThreadMsgEvent);
        f_PrintThreadMsg("ADC");
    }

    // The ADC thread may still be closing a recording: print what it posts until it ends.
    HANDLE endList[2] = {hAdcThread, hThreadMsgEvent};
    while (WaitForMultipleObjects(2, endList, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        ResetEvent(hThreadMsgEvent);
        f_PrintThreadMsg("ADC");
    }
    f_PrintThreadMsg("ADC");
    CloseHandle(hAdcThread);
    CloseHandle(hControlThread);
    CloseHandle(hMsgPrintedEvent);
    CloseHandle(hThreadMsgEvent);
    CloseHandle(hControlEvent);
    DeleteCriticalSection(&cs);
    AbortProgram("Done.\n");
}
