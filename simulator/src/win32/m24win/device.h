// Windows build of the simulated device library: the module's data handle.
//
// On POSIX the platform layer routes ReadFile/WriteFile on the data handle to the module
// (overlapped streaming). Windows has no such hook short of a kernel driver, so here the
// data handle is a plain handle the library owns: GetModuleHandle returns it and
// CloseHandle closes it, but ReadFile/WriteFile on it fail at once, so ReadData and
// WriteData fail with "... refused by the module (error n)". Everything else — memory
// map, flash, registers, TTL lines, persistence, trace and report — works as on POSIX.
#pragma once

#include <winapi.h>

namespace m24win {

struct DeviceRequest {
    bool write;
    void* buffer;
    DWORD length;
    OVERLAPPED* overlapped;
};

// Never called on Windows (nothing submits requests); kept so the module compiles unchanged.
class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;
    virtual DWORD Submit(const DeviceRequest& request) = 0;
    virtual DWORD CancelAll() = 0;
    virtual void Closed() = 0;
};

// A handle that is valid and closable but refuses reads and writes.
HANDLE CreateDeviceHandle(DeviceDriver* driver);

// Stores the status and byte count in the OVERLAPPED record and signals its event.
void CompleteDeviceRequest(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

}  // namespace m24win
