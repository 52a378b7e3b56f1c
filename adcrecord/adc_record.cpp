// adc_record: records ADC inputs 0 and 1 of the first M610 module at 100 kHz into numbered
// raw files adc001.dat, adc002.dat, ... in the current directory, under keyboard control:
// [A] starts and stops a recording, [S] puts the module to sleep, [Esc] ends the program.
//
// Three threads. main connects, prepares the module, prints what the acquisition thread
// reports and shuts down. ControlThread reads the keyboard and hands each command to
// ADC_Thread through the command word and its auto-reset event, one command at a time: it
// posts the next one once ADC_Thread has taken the last. ADC_Thread makes every module call
// after start-up, under the module lock, and posts its messages to main through a one-slot
// mailbox and a manual-reset event. A message that must not be replaced before it is read
// (a hole in a recording, a lost tail) waits until main has printed it.
//
// A data file holds whole frames (one sample of each channel) only. Every stop ends a
// recording the same way: the converter stops, the reads are cancelled, and what the module
// still holds is read out. At a stop by command that goes into the file, so the file ends
// with the last frame the module acquired; after a failure it is counted and discarded.
// Either way the module is empty for the next recording. Whatever the file lacks is counted
// against the module's statistics and told in a line of its own before "ADC stopped".
#include <winapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "devaccess/session.h"
#include "recording_ledger.h"

static const unsigned AdcFrequencyHz = 100000;
static const DWORD BlockBytes = 200000;  // one read request: 100000 samples
static const DWORD FrameBytes = 4;       // one sample of each of the two channels
static const DWORD ReadOutWaitMs = 200;   // a read of what the module holds after the stop
static const int ReadOutMaxReads = 8;      // its FIFO holds less than one block: this bounds a module that keeps sending
static const DWORD CommandHandOffMs = 5000;  // longest wait of the keyboard thread for a command to be taken
static const DWORD HandOffPollMs = 10;        // meanwhile it looks for Escape this often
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
static HANDLE hCommandTakenEvent;            // auto-reset: ADC_Thread has taken the command from Control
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
static int64_t SamplesReceived;              // samples of the recording read from the module
static int64_t SamplesWritten;               // of them, the ones in the file
static short HeldSample;                     // a channel-0 sample waiting for its partner
static bool bHeldSample;
// The last stop read the module out to its end: it holds no sample of an earlier recording.
static bool bModuleEmpty = true;
// The converter's last stop failed: it may still run, and is stopped once more at the end.
static bool bAdcMayRun = false;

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

// Counts a block the module delivered and, while *keep holds, writes it to the file. A write
// that fails posts its message and ends the keeping: what comes after is only counted.
static void f_TakeBlock(int half, DWORD bytes, bool* keep) {
    SamplesReceived += bytes / 2;
    if (!*keep || bytes == 0) return;
    if (!f_WriteBlock(half, bytes)) {
        f_ThreadMsgKept("File write error, stopping ADC");
        *keep = false;
    }
}

// Cancels the reads in flight and waits until each has finished, the older one first, and
// takes what each one received before the cancel (f_TakeBlock).
static void f_EndReads(bool* keep) {
    CancelIo(Session.ModuleHandle);
    for (int k = 0; k < 2; k++) {
        int half = (CurrentHalf + k) % 2;
        if (!bReadInFlight[half]) continue;
        DWORD bytes = 0;
        GetOverlappedResult(Session.ModuleHandle, &ReadRequest[half], &bytes, TRUE);
        bReadInFlight[half] = false;
        f_TakeBlock(half, bytes, keep);
    }
}

// After the converter's stop and the cancel: reads what the module still holds, a block at a
// time, until a read comes back short. The module serves such a read at once from what it
// holds; one not complete within ReadOutWaitMs is cancelled with what it got. Returns true
// when a read came back short, false when one was refused or failed, or the module still
// sent full blocks after ReadOutMaxReads of them.
static bool f_ReadOut(bool* keep) {
    for (int n = 0; n < ReadOutMaxReads; n++) {
        ResetEvent(hReadEvent[0]);
        if (!f_IssueRead(0)) return false;
        if (WaitForSingleObject(hReadEvent[0], ReadOutWaitMs) != WAIT_OBJECT_0) CancelIo(Session.ModuleHandle);
        DWORD got = 0;
        bool failed = !GetOverlappedResult(Session.ModuleHandle, &ReadRequest[0], &got, TRUE) &&
                      GetLastError() != ERROR_OPERATION_ABORTED;
        bReadInFlight[0] = false;
        f_TakeBlock(0, got, keep);
        if (failed) return false;
        if (got < BlockBytes) return true;
    }
    return false;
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

// Ends a recording, the same way at every stop: the converter first, then the cancel of the
// reads in flight, then the read-out of what the module still holds (samples a program that
// fell behind had not yet taken). A stop by command keeps all of it in the file and reports
// the converter's stop once the file is complete and closed; after a failure (its message
// already posted) the file gets nothing more: what comes is counted and discarded, and the
// converter's stop is not reported. Either way no sample of this recording stays in the
// module to arrive at the head of the next one. A converter that did not stop has no end to
// read up to: the reads in flight are all it gives.
// Then the module's statistics settle the account (recording_ledger.h): what it acquired up
// to the stop and dropped while the recording ran, against what was read and written. What
// the file lacks is told before the stop message.
static void f_StopRecording(bool byCommand) {
    EnterCriticalSection(&cs);
    BOOL stopped = Session.pModule->STOP_ADC();
    LeaveCriticalSection(&cs);
    bAdcMayRun = !stopped;
    bool keep = byCommand;
    f_EndReads(&keep);
    bool readOut = stopped && f_ReadOut(&keep);
    // Read after the data: every sample received was acquired before this reading, even
    // from a converter that runs on.
    DWORD overruns = 0, acquired = 0;
    EnterCriticalSection(&cs);
    bool countsKnown = f_ReadAdcOverruns(&overruns, &acquired);
    LeaveCriticalSection(&cs);
    f_CloseRecording();
    bModuleEmpty = false;
    if (!countsKnown) {
        f_ThreadMsgKept("Cannot read the overrun count, samples may be lost");
    } else {
        RecordingLedger ledger = {acquired, overruns, AdcOverrunsAtStart, SamplesWritten,
                                  SamplesReceived - SamplesWritten};
        RecordingAccount account = SettleRecording(ledger);
        char text[128];  // main has printed it when f_ThreadMsgKept returns
        if (FormatRecordingAccount(account, text, sizeof text)) f_ThreadMsgKept(text);
        // A read that came back short may still leave samples behind (a read that never
        // receives anything is cancelled empty): the module's count says whether it did.
        bModuleEmpty = readOut && account.Verdict != RecordingDisagrees && account.Tail == 0;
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
    SamplesReceived = 0;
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
    // The first read goes out before the converter starts, so that one waits for the first
    // sample. A module that may still hold samples of an earlier recording (the read-out at
    // its stop did not come to a clean end) would hand them to that read: its converter is
    // started first then, as the start empties the module's memory.
    bool readFirst = bModuleEmpty;
    if (readFirst && !f_IssueRead(0)) {
        f_ThreadMsg("ReadFile() failed during start");
        f_CloseRecording();
        LeaveCriticalSection(&cs);
        return false;
    }
    if (!Session.pModule->START_ADC()) {
        f_ThreadMsg("Cannot start ADC");
        bool keep = false;
        f_EndReads(&keep);
        f_CloseRecording();
        LeaveCriticalSection(&cs);
        return false;
    }
    bModuleEmpty = false;
    if (!readFirst && !f_IssueRead(0)) {
        f_ThreadMsg("ReadFile() failed during start");
        bAdcMayRun = !Session.pModule->STOP_ADC();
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

// Takes the command waiting in Control, and lets the keyboard thread post the next one.
static LONG f_TakeCommand() {
    LONG command = Control.load();
    SetEvent(hCommandTakenEvent);
    return command;
}

static DWORD WINAPI ADC_Thread(LPVOID) {
    unsigned fileCounter = 1;
    bool bRecording = false;

    for (;;) {
        if (!bRecording) {
            // Idle: wait for a command.
            WaitForSingleObject(hControlEvent, INFINITE);
            LONG command = f_TakeCommand();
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
        LONG command = 0;
        do {
            waitResult = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
            if (waitResult == WAIT_OBJECT_0) command = f_TakeCommand();
        } while (waitResult == WAIT_OBJECT_0 && command != CommandStartStop &&
                 command != CommandExit && command != CommandSleep);

        if (waitResult == WAIT_OBJECT_0) {
            // Stop on command. The command taken says what follows the stop: Control may
            // already hold the next one, which is taken in its turn.
            f_StopRecording(true);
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
        SamplesReceived += bytes / 2;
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

// Keys the keyboard thread read ahead while it waited for a hand-off, in the order typed.
static const int AheadKeysMax = 64;
static int AheadKeys[AheadKeysMax];
static int AheadFirst, AheadCount;

// The next key: one read ahead, else the next one typed.
static int f_NextKey() {
    if (AheadCount == 0) return _getch();
    int key = AheadKeys[AheadFirst];
    AheadFirst = (AheadFirst + 1) % AheadKeysMax;
    AheadCount--;
    return key;
}

// Waits until ADC_Thread has taken the last command, so that keys typed faster than it acts
// (a start takes a moment, a stop reads the module out) are carried out one by one. A thread
// still busy after CommandHandOffMs gets the next command on top of the one it has not
// taken: the word holds the latest. Keys typed meanwhile are read ahead and kept for later,
// except Escape, which does not wait its turn: returns false as soon as it comes.
static bool f_AwaitHandOff() {
    for (DWORD waited = 0; waited < CommandHandOffMs; waited += HandOffPollMs) {
        if (WaitForSingleObject(hCommandTakenEvent, HandOffPollMs) == WAIT_OBJECT_0) return true;
        while (AheadCount < AheadKeysMax && _kbhit()) {
            int key = _getch();
            if (key == KeyEscape) return false;
            AheadKeys[(AheadFirst + AheadCount) % AheadKeysMax] = key;
            AheadCount++;
        }
    }
    return true;
}

static DWORD WINAPI ControlThread(LPVOID) {
    for (;;) {
        int key = f_NextKey();
        LONG command = 0;
        if (key == 'A' || key == 'a') command = CommandStartStop;
        if (key == 'S' || key == 's') command = CommandSleep;
        // Escape ends the program at once, whatever is pending: the keys before it that are
        // not yet handed over go with it.
        if (key == KeyEscape || (command != 0 && !f_AwaitHandOff())) {
            Control.store(CommandExit);
            SetEvent(hControlEvent);
            return 0;
        }
        if (command != 0) {
            Control.store(command);
            SetEvent(hControlEvent);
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
    hCommandTakenEvent = CreateEventA(NULL, FALSE, TRUE, NULL);  // nothing to take yet

    puts("[A]   - start/stop ADC");
    puts("[S]   - sleep (uses ADC thread)");
    puts("[Esc] - exit");
    DiscardKeys();
    // Standard output may be a pipe: let whoever reads it see the help now.
    fflush(stdout);

    if (hControlEvent == NULL || hThreadMsgEvent == NULL || hMsgPrintedEvent == NULL || hCommandTakenEvent == NULL)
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
    CloseHandle(hCommandTakenEvent);
    CloseHandle(hThreadMsgEvent);
    CloseHandle(hControlEvent);
    DeleteCriticalSection(&cs);
    // A converter whose stop failed would run on after the program: one more try (the ADC
    // thread has ended, so main may call the module).
    if (bAdcMayRun) Session.pModule->STOP_ADC();
    AbortProgram("Done.\n");
}
