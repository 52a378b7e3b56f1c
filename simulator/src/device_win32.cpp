// Windows build of the simulated device library: the data handle (see win32/m24win/device.h).
#include <m24win/device.h>

namespace m24win {

HANDLE CreateDeviceHandle(DeviceDriver* /*driver*/) {
    // An unnamed event: a real kernel handle, but not a file, so ReadFile and WriteFile
    // fail with ERROR_INVALID_HANDLE instead of pretending to stream.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return h != nullptr ? h : INVALID_HANDLE_VALUE;
}

void CompleteDeviceRequest(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    overlapped->Internal = error;  // a Win32 error code is what GetOverlappedResult reports here
    overlapped->InternalHigh = bytes;
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
}

}  // namespace m24win
