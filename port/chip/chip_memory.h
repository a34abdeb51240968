// Memories of the chip that the firmware reads or writes directly: backup SRAM, the
// OTP area, the unique id and the flash-size word. The firmware names them by device address;
// chip_memory_map turns such an address into a pointer the firmware can use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_FLASH_BASE 0x08000000u
#define CHIP_BKPSRAM_BASE 0x40036400u
#define CHIP_BKPSRAM_SIZE 2048u
#define CHIP_OTP_BASE 0x0BFA0000u
#define CHIP_OTP_SIZE 512u
#define CHIP_UID_BASE 0x0BFA0700u
#define CHIP_UID_SIZE 12u
#define CHIP_FLASH_SIZE_WORD 0x0BFA07A0u

// Host memory for [address, address + size), or NULL when that range is not a mapped memory.
volatile void* chip_memory_map(uint32_t address, size_t size);

#ifdef __cplusplus
}
#endif
