// The standard connection and exit routine of the utilities.
#include "devaccess/session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ModuleSession Session = {nullptr, INVALID_HANDLE_VALUE, {0}, {}};

static bool bAbortDiscardsKeys = false;

void SetAbortDiscardsKeys(bool discard) { bAbortDiscardsKeys = discard; }

void DiscardKeys() {
    while (_kbhit()) _getch();
}

void AbortProgram(const char* format, ...) {
    // Null here means no interface exists yet, as when CheckLibraryVersion aborts before any
    // connection step.
    if (Session.pModule != nullptr) Session.pModule->ReleaseInstance();
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vprintf(format, args);
        va_end(args);
    }
    fflush(stdout);
    if (bAbortDiscardsKeys) DiscardKeys();
    exit(0);
}

void CheckLibraryVersion() {
    // The high word is the major number and the low word the minor: 0x00030002 is reported as 3.2.
    DWORD version = GetDllVersion();
    if (version != RequiredDllVersion)
        AbortProgram("Qusbapi.dll version mismatch (found %lu.%lu, need %u.%u)\n",
                     (unsigned long)(version >> 16), (unsigned long)(version & 0xFFFF), 3u, 3u);
}

bool CreateModuleInterface() {
    Session.pModule = static_cast<IQM610*>(CreateQInstance("m610"));
    return Session.pModule != nullptr;
}

bool OpenFirstModule() {
    // LastSlot is included in the scan, and the first slot that opens stays the open one.
    for (WORD slot = 0; slot <= LastSlot; slot++)
        if (Session.pModule->OpenModule(slot)) return true;
    return false;
}

bool OpenModuleHandle() {
    Session.ModuleHandle = Session.pModule->GetModuleHandle();
    return Session.ModuleHandle != INVALID_HANDLE_VALUE;
}

bool ReadModuleName() {
    return Session.pModule->GetModuleName(Session.ModuleName) != 0;
}

bool ReadModuleDescription() {
    return Session.pModule->GET_MODULE_DESCRIPTION(&Session.Description) != 0;
}

void PrintConnectedLine(const char* connectedFormat) {
    // The serial number field need not be NUL-terminated within its 16 bytes.
    char serial[sizeof(Session.Description.SerialNumber) + 1];
    memcpy(serial, Session.Description.SerialNumber, sizeof(Session.Description.SerialNumber));
    serial[sizeof(serial) - 1] = '\0';
    // ClockKHz is divided down to MHz: 40000.0 prints as 40. If the description was not read,
    // Session.Description is still zero, giving an empty serial number and 0 MHz.
    printf(connectedFormat, Session.ModuleName, serial, Session.Description.ClockKHz / 1000.0);
}

void ConnectModule(bool openHandle, bool readDescription, const char* connectedFormat) {
    if (!CreateModuleInterface())
        AbortProgram("Connection failed: Cannot create module interface.\n");
    if (!OpenFirstModule())
        AbortProgram("Connection failed: M-610 not found.\n");
    if (openHandle && !OpenModuleHandle())
        AbortProgram("GetModuleHandle() failed.\n");
    if (!ReadModuleName())
        AbortProgram("GetModuleName() failed.\n");
    if (readDescription && !ReadModuleDescription())
        AbortProgram("GET_MODULE_DESCRIPTION() failed.\n");
    PrintConnectedLine(connectedFormat);
}
