// M24_Clock: finds the first M24 module of either model (M610 or M840), relays its ADC
// sample clock to the module's external connector and keeps the ADC streaming, with a
// moving indicator, until Escape is pressed.
//
// The texts are Russian, held in Windows-1251 and converted to the console's character set
// when printed (OemPrintf). The device library is loaded at run time; everything the
// program does with the module goes through an ICM24 adapter, and during acquisition only
// the thread ServiceReadThread calls it.
//
// Exit status: 0 after a normal end, 1 after any failure, including a failure of the
// acquisition thread.
#include <winapi.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "m24_adapters.h"

// ---- Texts (Windows-1251) -----------------------------------------------------------
// "* M24_Clock (версия %d.%d)                                        *\n"
static const char TextVersionLine[] = "* M24_Clock (\xE2\xE5\xF0\xF1\xE8\xFF %d.%d)                                        *\n";
// "* Консольная утилита для контроля частоты                       *\n"
static const char TextBanner2[] = "* \xCA\xEE\xED\xF1\xEE\xEB\xFC\xED\xE0\xFF \xF3\xF2\xE8\xEB\xE8\xF2\xE0 \xE4\xEB\xFF \xEA\xEE\xED\xF2\xF0\xEE\xEB\xFF \xF7\xE0\xF1\xF2\xEE\xF2\xFB                       *\n";
// "* тактовых импульсов АЦП на внешнем разъёме преобразователя M24 *\n"
static const char TextBanner3[] = "* \xF2\xE0\xEA\xF2\xEE\xE2\xFB\xF5 \xE8\xEC\xEF\xF3\xEB\xFC\xF1\xEE\xE2 \xC0\xD6\xCF \xED\xE0 \xE2\xED\xE5\xF8\xED\xE5\xEC \xF0\xE0\xE7\xFA\xB8\xEC\xE5 \xEF\xF0\xE5\xEE\xE1\xF0\xE0\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFF M24 *\n";
// " Ошибка версии Qusbapi.dll!!!\n   Текущая: %1u.%1u. Требуется: %1u.%1u"
static const char TextDllVersion[] = " \xCE\xF8\xE8\xE1\xEA\xE0 \xE2\xE5\xF0\xF1\xE8\xE8 Qusbapi.dll!!!\n   \xD2\xE5\xEA\xF3\xF9\xE0\xFF: %1u.%1u. \xD2\xF0\xE5\xE1\xF3\xE5\xF2\xF1\xFF: %1u.%1u";
// " Не могу получить базовый интерфейс IQUSBBASE"
static const char TextNoBase[] = " \xCD\xE5 \xEC\xEE\xE3\xF3 \xEF\xEE\xEB\xF3\xF7\xE8\xF2\xFC \xE1\xE0\xE7\xEE\xE2\xFB\xE9 \xE8\xED\xF2\xE5\xF0\xF4\xE5\xE9\xF1 IQUSBBASE";
// "Не могу получить интерфейс на модуль %s!"
static const char TextNoAdapter[] = "\xCD\xE5 \xEC\xEE\xE3\xF3 \xEF\xEE\xEB\xF3\xF7\xE8\xF2\xFC \xE8\xED\xF2\xE5\xF0\xF4\xE5\xE9\xF1 \xED\xE0 \xEC\xEE\xE4\xF3\xEB\xFC %s!";
// " Не могу открыть виртуальный слот %d!"
static const char TextNoSlot[] = " \xCD\xE5 \xEC\xEE\xE3\xF3 \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xE2\xE8\xF0\xF2\xF3\xE0\xEB\xFC\xED\xFB\xE9 \xF1\xEB\xEE\xF2 %d!";
// " Не могу обнаружить модуль типа M24 в первых 127 виртуальных слотах!\n"
static const char TextNotFound[] = " \xCD\xE5 \xEC\xEE\xE3\xF3 \xEE\xE1\xED\xE0\xF0\xF3\xE6\xE8\xF2\xFC \xEC\xEE\xE4\xF3\xEB\xFC \xF2\xE8\xEF\xE0 M24 \xE2 \xEF\xE5\xF0\xE2\xFB\xF5 127 \xE2\xE8\xF0\xF2\xF3\xE0\xEB\xFC\xED\xFB\xF5 \xF1\xEB\xEE\xF2\xE0\xF5!\n";
// " Обнаруженный модуль не является M24\n"
static const char TextNotM24[] = " \xCE\xE1\xED\xE0\xF0\xF3\xE6\xE5\xED\xED\xFB\xE9 \xEC\xEE\xE4\xF3\xEB\xFC \xED\xE5 \xFF\xE2\xEB\xFF\xE5\xF2\xF1\xFF M24\n";
// " Модуль M24-840 должен быть ревизии 'F' или выше --> Bad\n"
static const char TextRevision[] = " \xCC\xEE\xE4\xF3\xEB\xFC M24-840 \xE4\xEE\xEB\xE6\xE5\xED \xE1\xFB\xF2\xFC \xF0\xE5\xE2\xE8\xE7\xE8\xE8 'F' \xE8\xEB\xE8 \xE2\xFB\xF8\xE5 --> Bad\n";
// " Не могу выделить память под буфер данных\n"
static const char TextNoMemory[] = " \xCD\xE5 \xEC\xEE\xE3\xF3 \xE2\xFB\xE4\xE5\xEB\xE8\xF2\xFC \xEF\xE0\xEC\xFF\xF2\xFC \xEF\xEE\xE4 \xE1\xF3\xF4\xE5\xF0 \xE4\xE0\xED\xED\xFB\xF5\n";
// " Модуль M24-%s:\n"
static const char TextModule[] = " \xCC\xEE\xE4\xF3\xEB\xFC M24-%s:\n";
// "   Серийный номер '%s'\n"
static const char TextSerial[] = "   \xD1\xE5\xF0\xE8\xE9\xED\xFB\xE9 \xED\xEE\xEC\xE5\xF0 '%s'\n";
// "   Версия микропрограммы '%s'\n"
static const char TextFirmware[] = "   \xC2\xE5\xF0\xF1\xE8\xFF \xEC\xE8\xEA\xF0\xEE\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB '%s'\n";
// "   Ревизия '%c'\n"
static const char TextRevisionLine[] = "   \xD0\xE5\xE2\xE8\xE7\xE8\xFF '%c'\n";
// "\n Сбор данных запущен."
static const char TextStarted[] = "\n \xD1\xE1\xEE\xF0 \xE4\xE0\xED\xED\xFB\xF5 \xE7\xE0\xEF\xF3\xF9\xE5\xED.";
// "\n Тактовые импульсы АЦП транслируются на внешний разъём преобразователя M24-%s."
static const char TextRelayed[] = "\n \xD2\xE0\xEA\xF2\xEE\xE2\xFB\xE5 \xE8\xEC\xEF\xF3\xEB\xFC\xF1\xFB \xC0\xD6\xCF \xF2\xF0\xE0\xED\xF1\xEB\xE8\xF0\xF3\xFE\xF2\xF1\xFF \xED\xE0 \xE2\xED\xE5\xF8\xED\xE8\xE9 \xF0\xE0\xE7\xFA\xB8\xEC \xEF\xF0\xE5\xEE\xE1\xF0\xE0\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFF M24-%s.";
// "\n Для выхода из программы нажмите клавишу 'ESCAPE' ...\n\n"
static const char TextPressEscape[] = "\n \xC4\xEB\xFF \xE2\xFB\xF5\xEE\xE4\xE0 \xE8\xE7 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB \xED\xE0\xE6\xEC\xE8\xF2\xE5 \xEA\xEB\xE0\xE2\xE8\xF8\xF3 'ESCAPE' ...\n\n";
// " Работа утилиты была успешно завершена!!!\n"
static const char TextDone[] = " \xD0\xE0\xE1\xEE\xF2\xE0 \xF3\xF2\xE8\xEB\xE8\xF2\xFB \xE1\xFB\xEB\xE0 \xF3\xF1\xEF\xE5\xF8\xED\xEE \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xE0!!!\n";

// The indicator: a row of dots that grows by one every 100 ms and is wiped after 1.6 s.
static const char* const IndicatorFrames[16] = {
    ".",
    "..",
    "...",
    "....",
    ".....",
    "......",
    ".......",
    "........",
    ".........",
    "..........",
    "...........",
    "............",
    ".............",
    "..............",
    "...............",
    "               ",
};

// ---- Program state ------------------------------------------------------------------
struct VERSION_RECORD {
    DWORD Major, Minor, Release, Build;
};

static HMODULE hQusbapi = nullptr;              // the device library
static ICM24* pModule = nullptr;                // the opened module; shared with the thread
static IQUSBBASE* pBase = nullptr;              // used only during discovery
static HANDLE ModuleHandle = INVALID_HANDLE_VALUE;  // data handle; shared with the thread
static char ModuleName[16];                     // "M610" or "M840"
static M24_MODULE_DESCRIPTION ModuleDescription;
static BYTE UsbSpeed;
static M24_ADC_PARS AdcPars;                    // the thread reads AdcRate
static DWORD SamplesPerRequest;                 // 65536 (M610) or 262144 (M840)
static SHORT* ReadBuffer = nullptr;             // two halves, one per read request
static bool bReadBufferInUse = false;           // a read could not be awaited: never free it
static HANDLE hReadThread = nullptr;
static WORD ThreadError = 0;                    // set by the thread, read after it has ended
static std::atomic<LONG> StopRequested{0};
static VERSION_RECORD VersionRecord;
static char MessageText[128];
static DWORD IndicatorCounter = 0;

// The thread's two read requests. They live as long as the process, so a request that
// could not be awaited never writes into released memory.
static OVERLAPPED ReadOverlapped[2];
static HANDLE ReadEvent[2];
static IoRequest ReadRequest[2];

// ---- Helpers ------------------------------------------------------------------------

// Formats like printf (at most 255 characters), converts the Windows-1251 text to the
// console's character set and writes it to standard output.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static void OemPrintf(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char oem[3 * sizeof text];  // room for a multi-byte console character set
    if (CharToOemA(text, oem)) fputs(oem, stdout);
    else fputs(text, stdout);
}

// The file version of the executable at path.
static bool GetFileVersion(const char* path, VERSION_RECORD* record) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) return false;
    void* info = malloc(size);
    if (info == nullptr) return false;
    bool ok = false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoA(path, handle, size, info) &&
        VerQueryValueA(info, "\\", reinterpret_cast<LPVOID*>(&fixed), &length) && fixed != nullptr &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        record->Major = fixed->dwFileVersionMS >> 16;
        record->Minor = fixed->dwFileVersionMS & 0xFFFF;
        record->Release = fixed->dwFileVersionLS >> 16;
        record->Build = fixed->dwFileVersionLS & 0xFFFF;
        ok = true;
    }
    free(info);
    return ok;
}

#ifndef _WIN32
// The executable's path: argv[0] itself when it names a path, else the PATH directory
// that holds it (a shell started it by name).
static const char* f_ExecutablePath(const char* argv0, char* buffer, size_t size) {
    const char* path = getenv("PATH");
    if (strchr(argv0, '/') != nullptr || path == nullptr) return argv0;
    while (*path != '\0') {
        size_t length = strcspn(path, ":");
        int n = snprintf(buffer, size, "%.*s/%s", static_cast<int>(length), length != 0 ? path : ".", argv0);
        if (n > 0 && static_cast<size_t>(n) < size && GetFileAttributesA(buffer) != INVALID_FILE_ATTRIBUTES)
            return buffer;
        path += length;
        if (*path == ':') path++;
    }
    return argv0;
}
#endif

static void f_DiscardKeys() {
    while (_kbhit()) _getch();
}

// Releases what exists, prints the message and the library's last error (if it has one),
// drops waiting keys, and ends the process with status 1 when bExit is set.
static void ExitProgram(const char* message, bool bExit) {
    LAST_ERROR_INFO info;
    memset(&info, 0, sizeof info);
    info.ErrorCode = 100;
    if (pModule != nullptr) {
        pModule->GetLastErrorText(&info);
        if (!pModule->ReleaseInstance()) printf(" ReleaseInstance() --> Bad\n");
        pModule = nullptr;
    }
    if (ReadBuffer != nullptr) {
        if (!bReadBufferInUse) free(ReadBuffer);
        ReadBuffer = nullptr;
    }
    if (hReadThread != nullptr) {
        CloseHandle(hReadThread);
        hReadThread = nullptr;
    }
    if (message != nullptr) OemPrintf("%s", message);
    if (info.ErrorCode != 100 && info.ErrorCode != 102) {
        info.ErrorText[sizeof info.ErrorText - 1] = '\0';
        printf("   ");
        OemPrintf("%s", info.ErrorText);
        printf("\n");
    }
    fflush(stdout);
    f_DiscardKeys();
    if (bExit) exit(1);
}

// Binds the library's two entry points: by ordinal from the DLL on Windows, by name from
// the shared library elsewhere.
static bool f_LoadQusbapi() {
#ifdef _WIN32
    hQusbapi = LoadLibraryA("Qusbapi.dll");
    if (hQusbapi == nullptr) return false;
    // FARPROC has no parameters (and returns a pointer-sized integer on 64-bit Windows); the
    // detour through void (*)() marks the change as intended.
    pGetDllVersion = reinterpret_cast<PFN_GetDllVersion>(
        reinterpret_cast<void (*)()>(GetProcAddress(hQusbapi, MAKEINTRESOURCEA(1))));
    pCreateQInstance = reinterpret_cast<PFN_CreateQInstance>(
        reinterpret_cast<void (*)()>(GetProcAddress(hQusbapi, MAKEINTRESOURCEA(2))));
#else
    hQusbapi = LoadLibraryA("libqusbapi.so");
    if (hQusbapi == nullptr) return false;
    pGetDllVersion = reinterpret_cast<PFN_GetDllVersion>(GetProcAddress(hQusbapi, "GetDllVersion"));
    pCreateQInstance = reinterpret_cast<PFN_CreateQInstance>(GetProcAddress(hQusbapi, "CreateQInstance"));
#endif
    return pGetDllVersion != nullptr && pCreateQInstance != nullptr;
}

// ---- Acquisition thread -------------------------------------------------------------

// True once the request has completed; false on a completion error (ThreadError 8) or
// when a stop has been requested.
static bool WaitingForRequestCompleted(OVERLAPPED* overlapped) {
    for (;;) {
        DWORD bytes = 0;
        if (GetOverlappedResult(ModuleHandle, overlapped, &bytes, FALSE)) return true;
        if (GetLastError() != ERROR_IO_INCOMPLETE) {
            ThreadError = 8;
            return false;
        }
        if (StopRequested.load() != 0) return false;
        Sleep(20);
    }
}

// Queues request index on the module.
static bool f_QueueRequest(int index) {
    memset(&ReadOverlapped[index], 0, sizeof ReadOverlapped[index]);
    ReadOverlapped[index].hEvent = ReadEvent[index];
    ReadRequest[index].SamplesDone = 0;
    return pModule->ReadData(&ReadRequest[index]) != 0;
}

// Waits until a queued request has finished (it was cancelled, or completes by itself);
// false when it is still pending after limitMs.
static bool f_AwaitRequest(int index, DWORD limitMs) {
    for (DWORD waited = 0;; waited += 10) {
        DWORD bytes = 0;
        if (GetOverlappedResult(ModuleHandle, &ReadOverlapped[index], &bytes, FALSE) ||
            GetLastError() != ERROR_IO_INCOMPLETE)
            return true;
        if (waited >= limitMs) return false;
        Sleep(10);
    }
}

static DWORD WINAPI ServiceReadThread(LPVOID) {
    bool queued[2] = {false, false};
    int current = 0;

    if (!pModule->STOP_ADC()) {
        ThreadError = 1;
        StopRequested.store(1);
        return 0;
    }

    double timeout = SamplesPerRequest / AdcPars.AdcRate + 1000.0;
    for (int i = 0; i < 2; i++) {
        memset(&ReadOverlapped[i], 0, sizeof ReadOverlapped[i]);
        ReadEvent[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ReadOverlapped[i].hEvent = ReadEvent[i];
        ReadRequest[i].Buffer = ReadBuffer + i * SamplesPerRequest;
        ReadRequest[i].SampleCount = SamplesPerRequest;
        ReadRequest[i].SamplesDone = 0;
        ReadRequest[i].Overlapped = &ReadOverlapped[i];
        ReadRequest[i].TimeoutMs = timeout > 0.0 && timeout < 4294967295.0 ? static_cast<DWORD>(timeout) : INFINITE;
    }

    current = 0;
    if (!f_QueueRequest(0)) {
        CloseHandle(ReadEvent[0]);
        CloseHandle(ReadEvent[1]);
        ThreadError = 2;
        StopRequested.store(1);
        return 0;
    }
    queued[0] = true;

    if (!pModule->START_ADC()) {
        ThreadError = 6;
    } else {
        for (;;) {
            current ^= 1;
            if (!f_QueueRequest(current)) {
                ThreadError = 2;
                break;
            }
            queued[current] = true;
            if (!WaitingForRequestCompleted(&ReadOverlapped[current ^ 1])) break;
            queued[current ^ 1] = false;
            if (StopRequested.load() != 0) break;
            Sleep(20);
        }
    }

    // Stop: the ADC, then whatever is still queued on the data handle.
    StopRequested.store(1);
    if (!pModule->STOP_ADC()) {
        ThreadError = 1;
        pModule->STOP_ADC();  // once more: the converter must not run on after the program
    }
    bool cancelled = CancelIo(ModuleHandle) != 0;
    if (!cancelled) ThreadError = 7;
    // The buffer and the records may go only when no request can still write into them.
    // Cancelled requests finish at once; without a cancel a request ends by its time-out.
    for (int i = 0; i < 2; i++) {
        if (queued[i] && !f_AwaitRequest(i, cancelled ? INFINITE : ReadRequest[i].TimeoutMs + 1000))
            bReadBufferInUse = true;
    }
    CloseHandle(ReadEvent[0]);
    CloseHandle(ReadEvent[1]);
    Sleep(100);

    StopRequested.store(1);
    return 0;
}

// The text for the thread's error code.
static void ShowThreadErrorMessage() {
    switch (ThreadError) {
        case 1: printf(" ADC Thread: STOP_ADC() --> Bad\n"); break;
        case 2: printf(" ADC Thread: ReadData() --> Bad\n"); break;
        case 6: printf(" ADC Thread: START_ADC() --> Bad\n"); break;
        case 7: printf(" ADC Thread: Can't cancel ending input and output (I/O) operations!\n"); break;
        case 8: printf(" ADC Thread: WaitingForRequestCompleted Error!\n"); break;
        default: printf(" Unknown error!\n"); break;
    }
}

// ---- Program ------------------------------------------------------------------------

int main(int argc, char* argv[]) {
    (void)argc;
    // Every text reaches the console at once (the indicator ends its lines with '\r').
    setvbuf(stdout, nullptr, _IONBF, 0);

    ClearScreen();
    const char* executable = argv[0];
#ifndef _WIN32
    char executablePath[MAX_PATH + 1];
    executable = f_ExecutablePath(argv[0], executablePath, sizeof executablePath);
#endif
    if (!GetFileVersion(executable, &VersionRecord)) ExitProgram(" GetFileVersion() --> Bad\n", true);

    OemPrintf("*****************************************************************\n");
    OemPrintf(TextVersionLine, static_cast<int>(VersionRecord.Major), static_cast<int>(VersionRecord.Minor));
    OemPrintf("%s", TextBanner2);
    OemPrintf("%s", TextBanner3);
    OemPrintf("*****************************************************************\n\n");

    // The device library, version 3.4 exactly.
    if (!f_LoadQusbapi()) ExitProgram(" LoadLibrary() --> Bad\n", true);
    DWORD dllVersion = pGetDllVersion();
    if (dllVersion != ClockDllVersion) {
        snprintf(MessageText, sizeof MessageText, TextDllVersion, static_cast<unsigned>(dllVersion >> 16),
                 static_cast<unsigned>(dllVersion & 0xFFFF), 3u, 4u);
        ExitProgram(MessageText, true);
    }

    // Discovery: the first virtual slot that holds an M610 or an M840.
    pBase = static_cast<IQUSBBASE*>(pCreateQInstance("Qusbbase"));
    if (pBase == nullptr) ExitProgram(TextNoBase, true);
    bool found = false;
    for (WORD slot = 0; slot <= LastSlot && !found; slot++) {
        memset(ModuleName, 0, sizeof ModuleName);
        if (!pBase->OpenModule(slot)) continue;
        if (!pBase->GetModuleName(ModuleName)) continue;
        if (!pBase->CloseModule()) continue;
        ModuleName[sizeof ModuleName - 1] = '\0';
        if (strcmp(ModuleName, "M610") != 0 && strcmp(ModuleName, "M840") != 0) continue;
        pModule = CreateAdapterInstance(ModuleName);
        if (pModule == nullptr) {
            snprintf(MessageText, sizeof MessageText, TextNoAdapter, ModuleName);
            ExitProgram(MessageText, true);
        }
        if (!pModule->OpenModule(slot)) {
            snprintf(MessageText, sizeof MessageText, TextNoSlot, static_cast<int>(slot));
            ExitProgram(MessageText, true);
        }
        found = true;
    }
    if (!found) ExitProgram(TextNotFound, true);

    // Identification and configuration.
    ModuleHandle = pModule->GetModuleHandle();
    if (ModuleHandle == INVALID_HANDLE_VALUE) ExitProgram(" GetModuleHandle() --> Bad\n", true);
    memset(ModuleName, 0, sizeof ModuleName);
    if (!pModule->GetModuleName(ModuleName)) ExitProgram(" GetModuleName() --> Bad\n", true);
    ModuleName[sizeof ModuleName - 1] = '\0';
    bool isM840 = false;
    if (strcmp(ModuleName, "M610") == 0) {
        SamplesPerRequest = 0x10000;
    } else if (strcmp(ModuleName, "M840") == 0) {
        SamplesPerRequest = 0x40000;
        isM840 = true;
    } else {
        ExitProgram(TextNotM24, true);
    }
    if (!pModule->GetUsbSpeed(&UsbSpeed)) ExitProgram(" GetUsbSpeed() --> Bad\n", true);
    if (!pModule->GET_MODULE_DESCRIPTION(&ModuleDescription))
        ExitProgram(" GET_MODULE_DESCRIPTION() --> Bad\n", true);
    if (isM840 && static_cast<unsigned char>(ModuleDescription.Revision) < 'F') ExitProgram(TextRevision, true);
    if (!pModule->GET_ADC_PARS(&AdcPars)) ExitProgram(" GET_ADC_PARS() --> Bad\n", true);
    // Four channels at 400 kHz with the sample clock on the external connector.
    AdcPars.ClockOutputEnable = 1;
    AdcPars.ChannelCount = 4;
    for (WORD i = 0; i < 4; i++) AdcPars.ChannelList[i] = i;
    AdcPars.AdcRate = 400.0;
    AdcPars.AdcReal2 = 0.0;
    if (!pModule->SET_ADC_PARS(&AdcPars)) ExitProgram(" SET_ADC_PARS() --> Bad\n", true);
    ReadBuffer = static_cast<SHORT*>(malloc(2 * SamplesPerRequest * sizeof(SHORT)));
    if (ReadBuffer == nullptr) ExitProgram(TextNoMemory, true);
    DWORD threadId = 0;
    hReadThread = CreateThread(nullptr, 8192, ServiceReadThread, nullptr, 0, &threadId);
    if (hReadThread == nullptr) ExitProgram(" ServiceReadThread() --> Bad\n", true);

    // Module information.
    char serial[sizeof ModuleDescription.SerialNumber + 1];
    memcpy(serial, ModuleDescription.SerialNumber, sizeof ModuleDescription.SerialNumber);
    serial[sizeof serial - 1] = '\0';
    char firmware[sizeof ModuleDescription.FirmwareVersion + 1];
    if (isM840) {
        memcpy(firmware, ModuleDescription.Processor2FirmwareVersion, sizeof ModuleDescription.Processor2FirmwareVersion);
    } else if (ModuleDescription.FirmwareVersion[0] != '\0') {
        memcpy(firmware, ModuleDescription.FirmwareVersion + 1, sizeof ModuleDescription.FirmwareVersion - 1);
        firmware[sizeof ModuleDescription.FirmwareVersion - 1] = '\0';
    } else {
        firmware[0] = '\0';
    }
    firmware[sizeof firmware - 1] = '\0';
    OemPrintf(TextModule, ModuleName + 1);
    OemPrintf(TextSerial, serial);
    OemPrintf(TextFirmware, firmware);
    OemPrintf(TextRevisionLine, ModuleDescription.Revision);
    OemPrintf("%s", TextStarted);
    OemPrintf(TextRelayed, ModuleName + 1);
    OemPrintf("%s", TextPressEscape);

    // Indicator until Escape, or until the thread ends by itself.
    while (StopRequested.load() == 0) {
        Sleep(100);
        printf(" %s\r", IndicatorFrames[IndicatorCounter % 16]);
        IndicatorCounter++;
        while (_kbhit()) {
            int key = _getch();
            // Only a first code of 0 announces a second one. 0xE0 is a key by itself: it is
            // a letter in the Cyrillic console code page, and after the 0xE0 of an arrow key
            // the code that follows reads as one more key, never as Escape.
            if (key == 0) key = _getch() + 256;
            if (key == 27) {
                StopRequested.store(1);
                break;
            }
        }
    }

    // Shutdown.
    WaitForSingleObject(hReadThread, INFINITE);
    printf("\n\n");
    if (ThreadError == 0) {
        ExitProgram(TextDone, false);
        return 0;
    }
    ExitProgram(nullptr, false);
    ShowThreadErrorMessage();
    return 1;
}
