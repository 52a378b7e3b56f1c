// TTL lines and user flash.
//
// TTL: the M610's interface has the 16 inputs and outputs; the M840's has none, so there
// the calls are M24_ERR_UNSUPPORTED. User flash: the M610's 512 bytes as a whole; the
// M840's as its adapter exposes it, 32 words (64 bytes) from word 32 on, low byte first.
// Writes are allowed by ENABLE_FLASH_WRITE for their time only.
#include <cstring>

#include "internal.h"

namespace {

constexpr size_t MaxFlashBytes = 512;

int f_Ttl(m24_module* m) {
    if (m->m610 == nullptr) return m24i_own_error(m, M24_ERR_UNSUPPORTED, "the M840's interface has no TTL lines");
    return M24_OK;
}

int f_WriteFlash(m24_module* m, const void* data) {
    unsigned char image[MaxFlashBytes];
    memcpy(image, data, m->info.flash_bytes);
    if (!m->adapter->ENABLE_FLASH_WRITE(1)) return m24i_device_error(m, "ENABLE_FLASH_WRITE");
    int status = M24_OK;
    if (!m->adapter->WRITE_USER_FLASH(image)) status = m24i_device_error(m, "WRITE_USER_FLASH");
    // Off again whatever became of the write.
    if (!m->adapter->ENABLE_FLASH_WRITE(0) && status == M24_OK) status = m24i_device_error(m, "ENABLE_FLASH_WRITE");
    return status;
}

}  // namespace

extern "C" {

M24_API int m24_ttl_enable(m24_module* module, int enable) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    int status = f_Ttl(module);
    if (status != M24_OK) return status;
    if (!module->m610->ENABLE_TTL_OUT(enable != 0 ? 1 : 0)) return m24i_device_error(module, "ENABLE_TTL_OUT");
    return M24_OK;
}

M24_API int m24_ttl_read(m24_module* module, uint16_t* inputs) {
    if (module == nullptr || inputs == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    int status = f_Ttl(module);
    if (status != M24_OK) return status;
    WORD value = 0;
    if (!module->m610->TTL_IN(&value)) return m24i_device_error(module, "TTL_IN");
    *inputs = value;
    return M24_OK;
}

M24_API int m24_ttl_write(m24_module* module, uint16_t outputs) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    int status = f_Ttl(module);
    if (status != M24_OK) return status;
    if (!module->m610->TTL_OUT(outputs)) return m24i_device_error(module, "TTL_OUT");
    return M24_OK;
}

M24_API int m24_flash_read(m24_module* module, void* buffer, size_t size) {
    if (module == nullptr || buffer == nullptr || size != module->info.flash_bytes) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    unsigned char image[MaxFlashBytes];
    if (!module->adapter->READ_USER_FLASH(image)) return m24i_device_error(module, "READ_USER_FLASH");
    memcpy(buffer, image, size);
    return M24_OK;
}

M24_API int m24_flash_write(m24_module* module, const void* buffer, size_t size) {
    if (module == nullptr || buffer == nullptr || size != module->info.flash_bytes) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    return f_WriteFlash(module, buffer);
}

M24_API int m24_flash_erase(m24_module* module) {
    if (module == nullptr) return M24_ERR_ARGUMENT;
    m24i_lock lock(module);
    m24i_clear_error(module);
    unsigned char erased[MaxFlashBytes];
    memset(erased, 0xFF, sizeof erased);
    return f_WriteFlash(module, erased);
}

}  // extern "C"
