// The chip's memories on the emulated board, which has none of them at the device's addresses:
// backup SRAM, the OTP area (erased), the unique id and the flash-size word live in RAM here.
#include <port/chip/chip_memory.h>

#include <string.h>

namespace {

struct Area {
    uint32_t base;
    uint32_t size;
    uint8_t* memory;
};

uint8_t g_bkpsram[CHIP_BKPSRAM_SIZE];
uint8_t g_otp[CHIP_OTP_SIZE];
uint8_t g_uid[CHIP_UID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
uint8_t g_flash_size[2] = {0x00, 0x08}; // 2048 KiB

Area g_areas[] = {
    {CHIP_BKPSRAM_BASE, CHIP_BKPSRAM_SIZE, g_bkpsram},
    {CHIP_OTP_BASE, CHIP_OTP_SIZE, g_otp},
    {CHIP_UID_BASE, CHIP_UID_SIZE, g_uid},
    {CHIP_FLASH_SIZE_WORD, sizeof(g_flash_size), g_flash_size},
};

} // namespace

extern "C" volatile void* chip_memory_map(uint32_t address, size_t size) {
    static bool erased;
    if(!erased) {
        memset(g_otp, 0xFF, sizeof(g_otp));
        erased = true;
    }
    for(const Area& a : g_areas)
        if(address >= a.base && address - a.base + size <= a.size) return a.memory + (address - a.base);
    return nullptr;
}
