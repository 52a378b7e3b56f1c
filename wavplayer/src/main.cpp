// m610-wav-player: plays a PCM WAV file through the two DAC channels of an M610 module,
// converted in memory to 50000 two-channel 16-bit frames per second.
//
// Exit status: 0 played, aborted with Escape or status unreadable during playback;
// 1 device library version; 2 usage or missing file; 3 no usable module; 4 any later failure.
#include <winapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devaccess/qusbapi.h"
#include "devaccess/records.h"
#include "wavplayer/wavfile.h"

namespace {

constexpr DWORD WriteChunkBytes = 131072;  // one request: 32768 frames
constexpr uint32_t PlaybackRate = 50000;
constexpr DWORD StatusIntervalMs = 250;
constexpr int KeyEscape = 27;

enum ExitCode { ExitOk = 0, ExitVersion = 1, ExitUsage = 2, ExitNoModule = 3, ExitFailure = 4 };

// Opens the first module with firmware 3.10 or later and a DAC; returns the interface with
// that module open, or null (the interface then released).
IQM610* FindPlaybackModule() {
    IQM610* module = static_cast<IQM610*>(CreateQInstance("m610"));
    if (!module) return nullptr;
    for (int slot = 0; slot <= LastSlot; ++slot) {
        if (!module->OpenModule(static_cast<WORD>(slot))) continue;
        static MODULE_DESCRIPTION description;
        if (!module->GET_MODULE_DESCRIPTION(&description)) {
            fprintf(stderr, "Error opening device in slot %d\n", slot);
            module->CloseModule();
            continue;
        }
        printf("Found M24-610 S/N %.*s in slot %d\n", static_cast<int>(sizeof(description.SerialNumber)),
               description.SerialNumber, slot);
        BYTE version[ModuleMemory::FirmwareVersionBlockSize] = {};
        if (!module->ReadModuleMemory(version, sizeof(version), ModuleMemory::FirmwareVersionBlock)) {
            fprintf(stderr, "Cannot read version info\n");
            module->CloseModule();
            continue;
        }
        const int minor = version[0], major = version[1];
        printf("Firmware version %d.%02d\n", major, minor);
        BYTE dacPresent = 0;
        if (!module->ReadModuleMemory(&dacPresent, 1, ModuleMemory::DacPresent)) {
            fprintf(stderr, "Cannot query DAC presence\n");
            module->CloseModule();
            continue;
        }
        if (major * 256 + minor <= 0x0309) {
            printf("Unsupported firmware version (need 3.10+), device skipped.\n");
            module->CloseModule();
            continue;
        }
        if (dacPresent == 0) {
            fprintf(stderr, "DAC not installed, cannot use this device.\n");
            module->CloseModule();
            continue;
        }
        return module;
    }
    module->ReleaseInstance();
    return nullptr;
}

// Stops the DAC once it has been started; a stop that fails is tried once more, so that the
// DAC does not run on after the program.
void StopDac(IQM610* module) {
    if (!module->STOP_DAC()) module->STOP_DAC();
}

// Ends the module's use: every path after the search comes through here once.
int Finish(IQM610* module, void* buffer, int code) {
    free(buffer);
    module->CloseModule();
    module->ReleaseInstance();
    return code;
}

// Issues one write of `bytes` at `data`; false when it failed other than by pending.
bool IssueWrite(HANDLE handle, const BYTE* data, DWORD bytes, OVERLAPPED* overlapped, HANDLE event) {
    memset(overlapped, 0, sizeof(*overlapped));
    overlapped->hEvent = event;
    DWORD written = 0;
    if (WriteFile(handle, data, bytes, &written, overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return true;
    fprintf(stderr, "WriteFile() failed on device (error %lu)\n", static_cast<unsigned long>(error));
    return false;
}

// Streams `total` bytes while showing progress; returns false on a write or completion
// failure. Escape, the end of playback and an unreadable status return true.
bool Stream(IQM610* module, HANDLE handle, const BYTE* buffer, DWORD total, DWORD frameCount,
            OVERLAPPED* overlapped, HANDLE event, DWORD chunk) {
    DWORD sent = 0;  // bytes whose request completed
    for (;;) {
        if (_kbhit()) {
            if (_getch() == KeyEscape) {
                printf("\nAborted.\n");
                return true;
            }
        }
        if (sent < total) {
            if (WaitForSingleObject(event, StatusIntervalMs) == WAIT_OBJECT_0) {
                DWORD written = 0;
                if (!GetOverlappedResult(handle, overlapped, &written, TRUE)) {
                    printf("\n");
                    fprintf(stderr, "Async I/O failed on device (error %lu)\n",
                            static_cast<unsigned long>(GetLastError()));
                    return false;
                }
                sent += chunk;
                chunk = total - sent < WriteChunkBytes ? total - sent : WriteChunkBytes;
                if (chunk != 0 && !IssueWrite(handle, buffer + sent, chunk, overlapped, event)) return false;
            }
        }
        if (sent >= total) Sleep(StatusIntervalMs);  // the module plays out what it holds
        StatisticsBlock stats;
        if (!module->ReadModuleMemory(reinterpret_cast<BYTE*>(&stats), sizeof(stats),
                                      ModuleMemory::StatisticsBlock)) {
            printf("\n");
            fprintf(stderr, "Error reading device state\n");
            return true;
        }
        printf("\rPlaying... (%1.0f%%)", static_cast<double>(stats.DacSamples) * 100.0 / frameCount);
        if (stats.DacUnderruns != 0) printf(", %u underruns", static_cast<unsigned>(stats.DacUnderruns));
        if (!(stats.Status & StatusDacRunning)) {
            printf("\nDone.");
            return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Progress lines end without a newline: let every print reach the console at once.
    setvbuf(stdout, nullptr, _IONBF, 0);

    const DWORD version = GetDllVersion();
    if (version != RequiredDllVersion) {
        fprintf(stderr, "Qusbapi.dll version mismatch (found %lu.%lu, need %u.%u)\n",
                static_cast<unsigned long>(version >> 16), static_cast<unsigned long>(version & 0xFFFF),
                3u, 3u);
        return ExitVersion;
    }
    if (argc < 2) {
        fprintf(stderr, "Usage: m610-wav-player filename.wav\n");
        return ExitUsage;
    }
    const char* fileName = argv[1];
    const DWORD attributes = GetFileAttributesA(fileName);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "File %s does not exist\n", fileName);
        return ExitUsage;
    }
    IQM610* module = FindPlaybackModule();
    if (!module) {
        fprintf(stderr, "Cannot find M24-610\n");
        return ExitNoModule;
    }
    HANDLE handle = module->GetModuleHandle();
    if (handle == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "Cannot get module handle\n");
        return Finish(module, nullptr, ExitFailure);
    }
    if (!module->STOP_DAC()) {
        fprintf(stderr, "Cannot stop DAC before init\n");
        return Finish(module, nullptr, ExitFailure);
    }

    printf("Loading %s...", fileName);
    void* buffer = nullptr;
    uint32_t bytes = 0;
    const unsigned code = LoadWavFile(fileName, 2, 16, PlaybackRate, &buffer, &bytes);
    if (code != WAV_OK) {
        printf(" Failed\n");
        fprintf(stderr, "File loading error: %s\n", WavErrorText(code));
        return Finish(module, nullptr, ExitFailure);
    }
    printf(" Ok, %u bytes\n", static_cast<unsigned>(bytes));
    if (bytes == 0) {
        // Fewer than one output frame: a frame count of 0 would let the DAC run without end.
        printf("\nDone.");
        return Finish(module, buffer, ExitOk);
    }

    DacParamBlock params;
    memset(&params, 0, sizeof(params));
    params.RateDivider = static_cast<uint16_t>(DacBaseRate / PlaybackRate - 1);
    params.ModeByte = 0;
    params.Flags = DacFlagAlwaysSet;
    params.FrameCount = bytes / 4;
    params.BlockFrames = 4096;
    if (!module->WriteModuleMemory(reinterpret_cast<BYTE*>(&params), sizeof(params),
                                   ModuleMemory::DacParamBlock)) {
        fprintf(stderr, "Cannot set DAC parameters\n");
        return Finish(module, buffer, ExitFailure);
    }

    // The module takes whole 256-byte blocks; the padding is never played.
    if (bytes % 256 != 0) {
        const uint64_t padded = (static_cast<uint64_t>(bytes) + 255) / 256 * 256;
        void* larger = padded <= UINT32_MAX ? realloc(buffer, static_cast<size_t>(padded)) : nullptr;
        if (!larger) {
            fprintf(stderr, "Memory allocation error\n");
            return Finish(module, buffer, ExitFailure);
        }
        memset(static_cast<BYTE*>(larger) + bytes, 0, static_cast<size_t>(padded - bytes));
        buffer = larger;
        bytes = static_cast<uint32_t>(padded);
    }

    if (!module->START_DAC()) {
        fprintf(stderr, "Cannot start DAC\n");
        return Finish(module, buffer, ExitFailure);
    }
    printf("Press [Esc] to abort playing.\n");

    // Without its event no completion could ever be seen: the first request would play and
    // the DAC then run dry with no end.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        fprintf(stderr, "CreateEventA() failed (error %lu)\n", static_cast<unsigned long>(GetLastError()));
        StopDac(module);
        return Finish(module, buffer, ExitFailure);
    }
    OVERLAPPED overlapped;
    const DWORD chunk = bytes < WriteChunkBytes ? bytes : WriteChunkBytes;
    const BYTE* data = static_cast<const BYTE*>(buffer);
    if (!IssueWrite(handle, data, chunk, &overlapped, event)) {
        StopDac(module);
        CloseHandle(event);
        return Finish(module, buffer, ExitFailure);
    }
    const bool ok = Stream(module, handle, data, bytes, params.FrameCount, &overlapped, event, chunk);

    CancelIo(handle);
    DWORD written = 0;
    GetOverlappedResult(handle, &overlapped, &written, TRUE);  // the last request has ended
    StopDac(module);
    CloseHandle(event);
    return Finish(module, buffer, ok ? ExitOk : ExitFailure);
}
