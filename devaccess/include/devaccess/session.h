// The connection frame shared by the utilities: one process-wide connection state, the
// standard connection sequence, and the exit routine that releases the module interface.
#pragma once

#include "devaccess/qusbapi.h"

struct ModuleSession {
    IQM610* pModule;                 // null until CreateQInstance succeeds
    HANDLE ModuleHandle;             // data handle; never closed by the programs
    char ModuleName[32];
    MODULE_DESCRIPTION Description;
};

extern ModuleSession Session;

// Per-program setting, fixed at start: whether AbortProgram discards pending keys.
void SetAbortDiscardsKeys(bool discard);

// Releases the interface (if any), prints the message (if any) on standard output,
// discards pending keys when the program's setting says so, and exits with status 0.
[[noreturn]] void AbortProgram(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Reads and drops every key waiting in the console input.
void DiscardKeys();

// Library version must be exactly 3.3, else AbortProgram with the mismatch message.
void CheckLibraryVersion();

// Standard connection: interface, slot scan, optionally the data handle, the name,
// optionally the description, then the program's "Connected to" line. The line is a
// printf format given the name, the serial number and the clock in MHz, in that order
// (a format may use only the first of them). Every failure ends in AbortProgram.
void ConnectModule(bool openHandle, bool readDescription, const char* connectedFormat);

// The steps one at a time, for programs with their own messages. Each returns success.
bool CreateModuleInterface();     // Session.pModule = CreateQInstance("m610")
bool OpenFirstModule();           // OpenModule on slots 0..126 until one opens
bool OpenModuleHandle();          // Session.ModuleHandle = GetModuleHandle()
bool ReadModuleName();            // GetModuleName into Session.ModuleName
bool ReadModuleDescription();     // GET_MODULE_DESCRIPTION into Session.Description
// The "Connected to" line with name, serial number and clock in MHz.
void PrintConnectedLine(const char* connectedFormat);
