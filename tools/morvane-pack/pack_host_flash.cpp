// The stand-in flash geometry of the package tools: the firmware's DfuSe checks ask the hardware
// layer where the flash is; on the host that is a 2 MiB part unless told otherwise.
#include "tools/morvane-pack/pack_host_flash.h"

#include <hal/velk_hal_flash.h>

#include <cstdint>

namespace {
size_t kFlashSize = 2u * 1024u * 1024u;
} // namespace

extern "C" {

size_t velk_hal_flash_get_base(void) {
    return VELK_HAL_FLASH_BASE;
}

size_t velk_hal_flash_get_page_size(void) {
    return VELK_HAL_FLASH_PAGE_SIZE;
}

const void* velk_hal_flash_get_free_end_address(void) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(VELK_HAL_FLASH_BASE + kFlashSize));
}

int16_t velk_hal_flash_get_page_number(size_t address) {
    if(address < VELK_HAL_FLASH_BASE || address >= VELK_HAL_FLASH_BASE + kFlashSize) return -1;
    return static_cast<int16_t>((address - VELK_HAL_FLASH_BASE) / VELK_HAL_FLASH_PAGE_SIZE);
}

} // extern "C"

void pack_host_flash_set_size(size_t bytes) { kFlashSize = bytes; }

const DfuFlashGeometry pack_host_flash_geometry = {velk_hal_flash_get_page_size, velk_hal_flash_get_page_number};
