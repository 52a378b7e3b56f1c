// Modules: listing, opening by slot or serial number, the module's information, closing,
// and the handle's record of its last failure.
#include <cstdio>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

// The library's error codes that say more than "the operation failed".
constexpr uint32_t LibraryErrorSharing = 32;        // the module is open in another process
constexpr uint32_t LibraryErrorNotConnected = 1167;  // no module answers (or it went away)

constexpr size_t M610FlashBytes = 512;
// Two bytes to a word. Both flash sizes end up in info.flash_bytes, which io.cpp uses as the
// length of copies into its MaxFlashBytes image, so neither may grow beyond that buffer.
constexpr size_t M840FlashBytes = M840UserFlashWords * 2;
constexpr int AdcInputs = 32;

// A text field of a record, which may fill its field without a NUL, into `to`.
void f_CopyText(char* to, size_t size, const char* from, size_t fromSize) {
    // The scan stops at fromSize, so a field without a NUL is not read past its end. With a full
    // 16-byte field and a 10-byte target, n goes from 16 to 9 and the NUL lands in to[9]. A size
    // of 0 is not allowed, as size - 1 would wrap.
    size_t n = strnlen(from, fromSize);
    if (n >= size) n = size - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

// The model a virtual slot holds, as the library's base interface names it: 610, 840, 0
// for an empty slot or another model.
int f_ModelInSlot(IQUSBBASE* base, WORD slot) {
    char name[16];
    memset(name, 0, sizeof name);
    // A slot that does not open counts as empty, so the callers pass over it.
    if (!base->OpenModule(slot)) return 0;
    bool named = base->GetModuleName(name) != 0;
    // Closed before the name is judged, so that a failed GetModuleName does not leave the slot
    // open either.
    base->CloseModule();
    name[sizeof name - 1] = '\0';
    if (!named) return 0;
    if (strcmp(name, "M610") == 0) return M24_MODEL_M610;
    if (strcmp(name, "M840") == 0) return M24_MODEL_M840;
    return 0;
}

// To be called only after m24i_bind_library has succeeded, as its callers do; they also check the
// result for null.
IQUSBBASE* f_Base() { return static_cast<IQUSBBASE*>(pCreateQInstance("Qusbbase")); }

// Fills the information of an opened module from its description (and, on the M610, its
// firmware version block).
void f_FillInfo(m24_module* m, int slot, int model) {
    m24_module_info& info = m->info;
    const M24_MODULE_DESCRIPTION& d = m->description;
    memset(&info, 0, sizeof info);
    info.slot = slot;
    info.model = model;
    f_CopyText(info.name, sizeof info.name, d.DeviceName, sizeof d.DeviceName);
    f_CopyText(info.serial, sizeof info.serial, d.SerialNumber, sizeof d.SerialNumber);
    info.revision = d.Revision;
    info.clock_mhz = d.ClockKHz / 1000.0;
    info.adc_channels = AdcInputs;
    if (model == M24_MODEL_M610) {
        // The version is built from the block's first two bytes, the second one first: bytes 3, 1
        // give "1.3". If the block cannot be read, the description's text stands in.
        BYTE block[ModuleMemory::FirmwareVersionBlockSize];
        if (m->m610 != nullptr &&
            m->m610->ReadModuleMemory(block, sizeof block, ModuleMemory::FirmwareVersionBlock))
            snprintf(info.firmware, sizeof info.firmware, "%u.%u", static_cast<unsigned>(block[1]),
                     static_cast<unsigned>(block[0]));
        else
            f_CopyText(info.firmware, sizeof info.firmware, d.FirmwareVersion, sizeof d.FirmwareVersion);
        // The DAC is used only where the M610 adapter lets it be: installed, revision after A.
        info.dac_present = d.DacInstalled != 0 && static_cast<unsigned char>(d.Revision) > 'A';
        info.flash_bytes = M610FlashBytes;
    } else {
        f_CopyText(info.firmware, sizeof info.firmware, d.Processor2FirmwareVersion, sizeof d.Processor2FirmwareVersion);
        info.dac_present = d.DacInstalled != 0;
        info.flash_bytes = M840FlashBytes;
    }
}

// Frees only what the handle itself owns: the adapter must have been released before, and the lock
// must not be held, since it is deleted here.
void f_FreeModule(m24_module* m) {
    if (m->adc_wake != nullptr) CloseHandle(m->adc_wake);
    if (m->dac_wake != nullptr) CloseHandle(m->dac_wake);
    DeleteCriticalSection(&m->lock);
    delete m;
}

// Opens the module of `model` in `slot` through its adapter.
int f_OpenSlot(int slot, int model, m24_module** out) {
    m24_module* m = new (std::nothrow) m24_module;
    if (m == nullptr) return M24_ERR_NO_MEMORY;
    // Comes before the first failure exit, because f_FreeModule deletes the critical section
    // whatever else was set up.
    InitializeCriticalSection(&m->lock);
    memset(&m->description, 0, sizeof m->description);
    m->adc_wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m->dac_wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m->adc_wake == nullptr || m->dac_wake == nullptr) {
        f_FreeModule(m);
        return M24_ERR_NO_MEMORY;
    }
    void* modelInterface = nullptr;
    m->adapter = m24i_create_adapter(model == M24_MODEL_M610 ? "m610" : "m840", &modelInterface);
    if (m->adapter == nullptr) {
        f_FreeModule(m);
        return M24_ERR_NO_MEMORY;
    }
    // Just one of the two pointers is set. f_Ttl and m24i_read_statistics tell the models apart by
    // m610 being null.
    if (model == M24_MODEL_M610) m->m610 = static_cast<IQM610*>(modelInterface);
    else m->m840 = static_cast<IQM840*>(modelInterface);
    int status = M24_OK;
    if (modelInterface == nullptr) {
        status = M24_ERR_LIBRARY;
    } else if (!m->adapter->OpenModule(static_cast<WORD>(slot))) {
        // The reason has to be fetched before the adapter is released below. The caller gets no
        // handle on failure, so the status is all that remains of it: code 32 becomes
        // M24_ERR_BUSY, 1167 M24_ERR_NOT_FOUND, and others M24_ERR_DEVICE.
        LAST_ERROR_INFO e;
        memset(&e, 0, sizeof e);
        m->adapter->GetLastErrorText(&e);
        status = e.ErrorCode == LibraryErrorSharing       ? M24_ERR_BUSY
                 : e.ErrorCode == LibraryErrorNotConnected ? M24_ERR_NOT_FOUND
                                                           : M24_ERR_DEVICE;
    } else if ((m->data = m->adapter->GetModuleHandle()) == INVALID_HANDLE_VALUE ||
               !m->adapter->GET_MODULE_DESCRIPTION(&m->description)) {
        status = M24_ERR_DEVICE;
    }
    // All failures after the adapter was made meet here: the adapter goes first, while m still
    // holds its pointer, then the handle. `*out` is left untouched.
    if (status != M24_OK) {
        m->adapter->ReleaseInstance();
        f_FreeModule(m);
        return status;
    }
    f_FillInfo(m, slot, model);
    *out = m;
    return M24_OK;
}

// Opens the first module for which `accept` says yes.
template <typename Accept>
int f_OpenFirst(m24_module** module, Accept accept) {
    int status = m24i_bind_library();
    if (status != M24_OK) return status;
    IQUSBBASE* base = f_Base();
    if (base == nullptr) return M24_ERR_LIBRARY;
    // Nothing opened: the first reason a module present did not open, else not found.
    int refusal = M24_ERR_NOT_FOUND;
    for (int slot = 0; slot <= M24_MAX_SLOT; slot++) {
        int model = f_ModelInSlot(base, static_cast<WORD>(slot));
        if (model == 0) continue;
        m24_module* m = nullptr;
        status = f_OpenSlot(slot, model, &m);
        // Keeps the first telling reason. If slot 0 is busy and slot 2 opens but is not accepted,
        // the result is M24_ERR_BUSY, not "not found", since the busy module may be the one
        // wanted.
        if (status != M24_OK && refusal == M24_ERR_NOT_FOUND) refusal = status;
        if (status != M24_OK) continue;
        if (accept(m)) {
            *module = m;
            return M24_OK;
        }
        // Opened only to be looked at; it is closed again before the next slot is tried.
        m24_close(m);
    }
    return refusal;
}

}  // namespace

// ---- Failures -------------------------------------------------------------------------

void m24i_clear_error(m24_module* m) {
    m->error_text[0] = '\0';
    m->system_error = 0;
}

// Call it right after the failed operation, before another adapter call can replace the library's
// last error; f_WriteFlash records a failed write before it switches the write enable off.
int m24i_device_error(m24_module* m, const char* operation) {
    LAST_ERROR_INFO e;
    memset(&e, 0, sizeof e);
    if (m->adapter->GetLastErrorText(&e)) {
        e.ErrorText[sizeof e.ErrorText - 1] = '\0';
        // The precisions bound the text: 40 + 2 + 255 characters and the NUL fit the 320 bytes of
        // error_text.
        snprintf(m->error_text, sizeof m->error_text, "%.40s: %.255s", operation, e.ErrorText);
        m->system_error = e.ErrorCode;
    } else {
        snprintf(m->error_text, sizeof m->error_text, "%.40s failed", operation);
        m->system_error = 0;
    }
    return M24_ERR_DEVICE;
}

int m24i_io_error(m24_module* m, const char* what, DWORD error) {
    snprintf(m->error_text, sizeof m->error_text, "%.200s (error %lu)", what, static_cast<unsigned long>(error));
    m->system_error = error;
    return M24_ERR_IO;
}

// Hands the status back, so that a caller can record and return in one statement.
int m24i_own_error(m24_module* m, int status, const char* text) {
    snprintf(m->error_text, sizeof m->error_text, "%.300s", text);
    m->system_error = 0;
    return status;
}

bool m24i_read_statistics(m24_module* m, StatisticsBlock* stats) {
    // Only the M610's interface reaches the module memory.
    if (m->m610 == nullptr) return false;
    return m->m610->ReadModuleMemory(reinterpret_cast<BYTE*>(stats), sizeof *stats, ModuleMemory::StatisticsBlock) != 0;
}

// The caller must hold the lock exactly once: a critical section can be entered repeatedly by its
// thread, and one leave would not free a nested entry. Other calls may run during the wait, so
// handle state read before it must be read again.
DWORD m24i_wait_unlocked(m24_module* m, HANDLE handle, DWORD timeout_ms) {
    LeaveCriticalSection(&m->lock);
    DWORD result = WaitForSingleObject(handle, timeout_ms);
    EnterCriticalSection(&m->lock);
    return result;
}

void m24i_sleep_unlocked(m24_module* m, DWORD ms) {
    LeaveCriticalSection(&m->lock);
    Sleep(ms);
    EnterCriticalSection(&m->lock);
}

// `stopping` selects adc_stopping or dac_stopping. The flag is tested with the lock held and the
// lock is let go for each 1 ms sleep, which gives the running stop its chance to finish.
void m24i_wait_for_stop(m24_module* m, bool m24_module::*stopping) {
    while (m->*stopping) m24i_sleep_unlocked(m, 1);
}

DWORD m24i_time_left(int timeout_ms, DWORD start) {
    if (timeout_ms < 0) return INFINITE;
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32 ms spent, so 68 remain of 100. Once the time is used up the result is 0, not a
    // wrapped value.
    DWORD spent = GetTickCount() - start;
    return spent >= static_cast<DWORD>(timeout_ms) ? 0 : static_cast<DWORD>(timeout_ms) - spent;
}

// ---- Calls ----------------------------------------------------------------------------

extern "C" {

// `*count` receives the number of modules found, even beyond the capacity: with three modules and
// room for two, two records are filled and the count is 3. Null infos with capacity 0 just counts.
M24_API int m24_list(m24_module_info* infos, size_t capacity, size_t* count) {
    if (count == nullptr || (infos == nullptr && capacity != 0)) return M24_ERR_ARGUMENT;
    *count = 0;
    int status = m24i_bind_library();
    if (status != M24_OK) return status;
    IQUSBBASE* base = f_Base();
    if (base == nullptr) return M24_ERR_LIBRARY;
    size_t found = 0;
    for (int slot = 0; slot <= M24_MAX_SLOT; slot++) {
        int model = f_ModelInSlot(base, static_cast<WORD>(slot));
        if (model == 0) continue;
        if (found < capacity) {
            m24_module* m = nullptr;
            if (f_OpenSlot(slot, model, &m) == M24_OK) {
                infos[found] = m->info;
                m24_close(m);
            } else {
                // Open elsewhere (or refusing): what the base interface tells.
                m24_module_info& info = infos[found];
                // The fields not set below stay zero, so such a record has an empty name and
                // serial number and shows no DAC.
                memset(&info, 0, sizeof info);
                info.slot = slot;
                info.model = model;
                info.adc_channels = AdcInputs;
                info.flash_bytes = model == M24_MODEL_M610 ? M610FlashBytes : M840FlashBytes;
            }
        }
        found++;
    }
    *count = found;
    return M24_OK;
}

M24_API int m24_open(m24_module** module, int slot) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    *module = nullptr;
    // Tested before the range check, so M24_ANY_SLOT need not be a valid slot number.
    if (slot == M24_ANY_SLOT) return f_OpenFirst(module, [](m24_module*) { return true; });
    if (slot < 0 || slot > M24_MAX_SLOT) return M24_ERR_ARGUMENT;
    int status = m24i_bind_library();
    if (status != M24_OK) return status;
    IQUSBBASE* base = f_Base();
    if (base == nullptr) return M24_ERR_LIBRARY;
    int model = f_ModelInSlot(base, static_cast<WORD>(slot));
    if (model == 0) return M24_ERR_NOT_FOUND;
    return f_OpenSlot(slot, model, module);
}

M24_API int m24_open_serial(m24_module** module, const char* serial) {
    if (module == nullptr || serial == nullptr) return M24_ERR_ARGUMENT;
    *module = nullptr;
    // The match is exact, and the serial number is known only once a module is open, so each
    // candidate is opened in turn until one fits.
    return f_OpenFirst(module, [serial](m24_module* m) { return strcmp(m->info.serial, serial) == 0; });
}

// The handle is gone afterwards whatever the status; the status is the first failure met on the
// way, and later steps still run.
M24_API int m24_close(m24_module* module) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    int status = M24_OK;
    {
        m24i_lock lock(module);
        // Failed and stopped streams pass through the stop as well; only an idle one is skipped.
        if (module->adc.state != m24i_stream_state::idle) {
            int s = m24i_adc_stop_locked(module, nullptr);
            if (status == M24_OK && s != M24_OK) status = s;
        }
        if (module->dac.state != m24i_stream_state::idle) {
            int s = m24i_dac_stop_locked(module, 0, 0, nullptr);
            if (status == M24_OK && s != M24_OK) status = s;
        }
        // Only after both stops, because overlapped transfers use these buffers and events until
        // they have finished.
        m24i_free_requests(module->adc.requests);
        m24i_free_requests(module->dac.requests);
        if (!module->adapter->ReleaseInstance() && status == M24_OK) status = M24_ERR_DEVICE;
    }
    // Outside the block above, so that m24i_lock has left the critical section before it is
    // deleted.
    f_FreeModule(module);
    return status;
}

M24_API int m24_get_info(m24_module* module, m24_module_info* info) {
    if (module == nullptr || info == nullptr) return M24_ERR_ARGUMENT;
    *info = module->info;  // set at the open, never changed
    return M24_OK;
}

// Does not clear the record, so it can be asked repeatedly. Text that does not fit is cut to size,
// and either output may be left out by passing null (with size 0 for the text).
M24_API int m24_last_error(m24_module* module, char* text, size_t size, unsigned long* system_error) {
    if (module == nullptr || (text == nullptr && size != 0)) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    if (text != nullptr) snprintf(text, size, "%s", module->error_text);
    if (system_error != nullptr) *system_error = module->system_error;
    return M24_OK;
}

}  // extern "C"
