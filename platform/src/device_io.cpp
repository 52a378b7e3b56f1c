// Overlapped and synchronous I/O on device handles; ReadFile/WriteFile dispatch.
//
// Win32 semantics: ReadFile/WriteFile with an OVERLAPPED queue a request and return FALSE
// with ERROR_IO_PENDING (or fail at once with the driver's refusal); completion stores the
// status in Internal and the byte count in InternalHigh and signals hEvent.
// GetOverlappedResult reports the bytes in every case and FALSE with the request's own
// error when it failed; without wait it gives ERROR_IO_INCOMPLETE while pending; with wait
// it blocks on the completion status itself (not on hEvent, which an earlier wait on an
// auto-reset event may have consumed, and which it leaves untouched). CancelIo completes
// every pending request of the handle with ERROR_OPERATION_ABORTED. Without an OVERLAPPED
// a device read/write submits and waits.
//
// Internal: STATUS_PENDING (0x103) while pending; 0 = success; otherwise
// 0xE0000000 | Win32 error, so that no error (e.g. ERROR_NO_MORE_ITEMS = 0x103) can read
// as pending. Internal and InternalHigh are written under the wait mutex, Internal last with
// a release store (HasOverlappedIoCompleted loads it with acquire).
#include <shared_mutex>

#include "m24win/device.h"
#include "internal.h"

namespace m24win::detail {
namespace {

struct Device : Object {
    explicit Device(DeviceDriver* d) : Object(Kind::Device), driver(d) {}
    void OnClose() override {
        std::unique_lock<std::shared_mutex> lock(mutex);
        if (closed) return;
        closed = true;
        driver->CancelAll();
        driver->Closed();
    }
    DeviceDriver* const driver;
    std::shared_mutex mutex;  // shared: submit/cancel; exclusive: close
    bool closed = false;
};

// Starts a request. Returns ERROR_SUCCESS when accepted, else the error it failed with
// (the OVERLAPPED then holds that error as completed status).
DWORD Submit(Device& dev, bool write, void* buffer, DWORD length, OVERLAPPED* ov) {
    std::shared_ptr<Waitable> ev;
    if (ov->hEvent != nullptr) ev = LookupAs<Waitable>(ov->hEvent, Kind::Event);
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        ov->InternalHigh = 0;
        StoreInternal(ov, STATUS_PENDING);
        if (ev) ev->signalled = false;
    }
    std::shared_lock<std::shared_mutex> lock(dev.mutex);
    DWORD err = dev.closed ? ERROR_INVALID_HANDLE
                           : dev.driver->Submit(DeviceRequest{write, buffer, length, ov});
    if (err != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> wl(WaitMutex());
        StoreInternal(ov, EncodeStatus(err));
    }
    return err;
}

BOOL DeviceIo(Device& dev, bool write, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    if (done != nullptr) *done = 0;
    if (ov != nullptr) {
        DWORD err = Submit(dev, write, buffer, length, ov);
        return Fail(err == ERROR_SUCCESS ? ERROR_IO_PENDING : err);
    }
    OVERLAPPED local{};
    DWORD err = Submit(dev, write, buffer, length, &local);
    if (err != ERROR_SUCCESS) return Fail(err);
    std::unique_lock<std::mutex> lock(WaitMutex());
    WaitCv().wait(lock, [&] { return LoadInternal(&local) != STATUS_PENDING; });
    if (done != nullptr) *done = static_cast<DWORD>(local.InternalHigh);
    DWORD status = DecodeStatus(LoadInternal(&local));
    if (status != ERROR_SUCCESS) return Fail(status);
    return TRUE;
}

BOOL Dispatch(HANDLE file, bool write, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    std::shared_ptr<Object> o = Lookup(file);
    if (!o) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (ov == nullptr && done == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    switch (o->kind) {
        case Kind::Device:
            return DeviceIo(static_cast<Device&>(*o), write, buffer, length, done, ov);
        case Kind::File:
            return write ? FileWrite(*o, buffer, length, done, ov) : FileRead(*o, buffer, length, done, ov);
        default:
            return Fail(ERROR_INVALID_HANDLE);
    }
}

}  // namespace

}  // namespace m24win::detail

using namespace m24win::detail;

namespace m24win {

HANDLE CreateDeviceHandle(DeviceDriver* driver) {
    if (driver == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return Register(std::make_shared<Device>(driver));
}

void CompleteDeviceRequest(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    // Read hEvent before publishing the status: after that the owner may reuse the record.
    std::shared_ptr<Waitable> ev;
    if (overlapped->hEvent != nullptr) ev = LookupAs<Waitable>(overlapped->hEvent, Kind::Event);
    {
        std::lock_guard<std::mutex> lock(WaitMutex());
        overlapped->InternalHigh = bytes;
        StoreInternal(overlapped, EncodeStatus(error));
        if (ev) ev->signalled = true;
    }
    WaitCv().notify_all();
}

}  // namespace m24win

extern "C" {

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    return Dispatch(file, false, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    return Dispatch(file, true, const_cast<void*>(buffer), bytesToWrite, bytesWritten, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    std::shared_ptr<Object> o = Lookup(file);
    if (!o || (o->kind != Kind::Device && o->kind != Kind::File)) return Fail(ERROR_INVALID_HANDLE);
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ULONG_PTR status;
    ULONG_PTR bytes;
    {
        std::unique_lock<std::mutex> lock(WaitMutex());
        if (wait) {
            WaitCv().wait(lock, [&] { return LoadInternal(overlapped) != STATUS_PENDING; });
        }
        status = LoadInternal(overlapped);
        bytes = overlapped->InternalHigh;
    }
    if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(bytes);
    if (status == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE);
    DWORD err = DecodeStatus(status);
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

BOOL CancelIo(HANDLE file) {
    std::shared_ptr<Object> o = Lookup(file);
    if (!o) return Fail(ERROR_INVALID_HANDLE);
    if (o->kind == Kind::File) return TRUE;  // file I/O here is synchronous: nothing pending
    if (o->kind != Kind::Device) return Fail(ERROR_INVALID_HANDLE);
    Device& dev = static_cast<Device&>(*o);
    std::shared_lock<std::shared_mutex> lock(dev.mutex);
    if (dev.closed) return Fail(ERROR_INVALID_HANDLE);
    DWORD err = dev.driver->CancelAll();
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

}  // extern "C"
