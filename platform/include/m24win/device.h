// Device handles: the driver side of overlapped I/O (POSIX only; on Windows the real
// driver stack plays this part).
//
// A device library creates a handle with CreateDeviceHandle and hands it to programs,
// which then call ReadFile / WriteFile (overlapped or not), GetOverlappedResult and
// CancelIo on it exactly as on Windows. The layer turns those calls into requests on the
// driver:
//
//  - ReadFile/WriteFile with an OVERLAPPED: the layer marks the record pending
//    (Internal = STATUS_PENDING, InternalHigh = 0), resets its event if it has one and calls
//    Submit. A refused request (Submit returns an error) makes the call fail with that error;
//    an accepted one makes it return FALSE with ERROR_IO_PENDING. The driver later finishes
//    the request with CompleteDeviceRequest, from any thread, exactly once.
//  - ReadFile/WriteFile without an OVERLAPPED: the same, then the layer waits for completion.
//  - CancelIo: the layer calls CancelAll; before it returns the driver has completed every
//    request it still holds with ERROR_OPERATION_ABORTED (keeping the bytes already moved).
//    A driver may report that the cancel failed (CancelIo then fails with that error).
//  - CloseHandle: the layer cancels what is pending and calls Closed; the driver object is
//    then no longer used by the layer.
//
// The driver completes requests of one direction in the order they were submitted.
#pragma once

#include "m24win/win32.h"

#ifdef __cplusplus
namespace m24win {

struct DeviceRequest {
    bool write;          // WriteFile (true) or ReadFile (false)
    void* buffer;        // caller's buffer; valid until the request completes
    DWORD length;        // bytes asked for
    OVERLAPPED* overlapped;  // identifies the request; never null here
};

class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;
    // Accept (return ERROR_SUCCESS) or refuse (return a Win32 error) one request.
    virtual DWORD Submit(const DeviceRequest& request) = 0;
    // Complete every request still held with ERROR_OPERATION_ABORTED, then return
    // ERROR_SUCCESS, or an error for CancelIo to report.
    virtual DWORD CancelAll() = 0;
    // The handle was closed.
    virtual void Closed() = 0;
};

// Makes a waitable-free device handle backed by the driver (the driver is not owned).
M24WIN_API HANDLE CreateDeviceHandle(DeviceDriver* driver);

// Finishes a request: stores the status (ERROR_SUCCESS or an error) and the byte count in
// the OVERLAPPED record, signals its event and wakes threads in GetOverlappedResult.
M24WIN_API void CompleteDeviceRequest(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

}  // namespace m24win
#endif
