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
#include <winapi.h>

#include <atomic>
#include <cstdio>

#include "devaccess/session.h"

static const unsigned AdcFrequencyHz = 100000;
static const DWORD BlockBytes = 200000;  // one read request: 100000 samples
static const DWORD FrameBytes = 4;       // one sample of each of the two channels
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

// Issues the overlapped read of one buffer half on a freshly zeroed request.
static bool f_IssueRead(int half) {
    ReadRequest[half] = OVERLAPPED();
    ReadRequest[half].hEvent = hReadEvent[half];
    if (!ReadFile(Session.ModuleHandle, ADC_Buf[half], BlockBytes, NULL, &ReadRequest[half]) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    bReadInFlight[half] = true;
    return true;
}

// Writes the first bytes of a buffer half to the data file; a short write is a failure.
static bool f_WriteBlock(int half, DWORD bytes) {
    DWORD written = 0;
    return WriteFile(hDataFile, ADC_Buf[half], bytes, &written, NULL) && written == bytes;
}

// Cancels the reads in flight and waits until each has finished, the older one first.
// With keepData, the whole frames each one received before the cancel are written to the
// file, so that a recording stopped by the user keeps everything the module delivered; a
// sample without its partner of the other channel is left out.
static void f_EndReads(bool keepData) {
    CancelIo(Session.ModuleHandle);
    for (int k = 0; k < 2; k++) {
        int half = (CurrentHalf + k) % 2;
        if (!bReadInFlight[half]) continue;
        DWORD bytes = 0;
        GetOverlappedResult(Session.ModuleHandle, &ReadRequest[half], &bytes, TRUE);
        bReadInFlight[half] = false;
        bytes -= bytes % FrameBytes;
        if (keepData && bytes > 0 && !f_WriteBlock(half, bytes)) {
            f_ThreadMsgKept("File write error, stopping ADC");
            keepData = false;
        }
    }
}

// Reads the module's count of samples it had to drop because its FIFO was full.
static bool f_ReadAdcOverruns(DWORD* count) {
    StatisticsBlock stats;
    if (!Session.pModule->ReadModuleMemory(reinterpret_cast<BYTE*>(&stats), sizeof stats,
                                           ModuleMemory::StatisticsBlock))
        return false;
    *count = stats.AdcOverruns;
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
// With the converter the module's overrun count is read: samples it dropped while the
// recording ran are missing from the file, and the user is told how many.
// A stop by command keeps the delivered samples and reports the converter's stop once the
// file is complete and closed; after a failure (its message already posted) the file gets
// nothing more and the converter's stop is not reported.
static void f_StopRecording(bool byCommand) {
    EnterCriticalSection(&cs);
    BOOL stopped = Session.pModule->STOP_ADC();
    DWORD overruns = 0;
    bool overrunsKnown = f_ReadAdcOverruns(&overruns);
    LeaveCriticalSection(&cs);
    f_EndReads(byCommand);
    f_CloseRecording();
    if (!overrunsKnown) {
        f_ThreadMsgKept("Cannot read the overrun count, samples may be lost");
    } else if (overruns != AdcOverrunsAtStart) {
        char lossText[64];  // main has printed it when f_ThreadMsgKept returns
        snprintf(lossText, sizeof lossText, "FIFO overrun, samples lost: %lu",
                 static_cast<unsigned long>(overruns - AdcOverrunsAtStart));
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
            // The file ends here: keep whole frames only.
            f_ThreadMsg("Data stream interrupted, stopping ADC");
            bytes -= bytes % FrameBytes;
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
