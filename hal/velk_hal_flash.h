// Internal flash: geometry and the OTP block addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalOtpBlockOtp1 = 1,
    VelkHalOtpBlockOtp2 = 2,
    VelkHalOtpBlockOtp3 = 3,
    VelkHalOtpBlockOtp4 = 4,
} VelkHalFlashOtpBlock;

#define VELK_HAL_FLASH_BASE 0x08000000u
#define VELK_HAL_FLASH_PAGE_SIZE 8192u
#define VELK_HAL_FLASH_OTP_BLOCK_SIZE 128u

// 0x08000000.
size_t velk_hal_flash_get_base(void);
// 8192.
size_t velk_hal_flash_get_page_size(void);
// Flash size from the flash-size word (KiB); 4 MiB when it reads 0 or 0xFFFF.
size_t velk_hal_flash_get_size(void);
// Base + flash size: the first address past the flash.
const void* velk_hal_flash_get_free_end_address(void);
// (address - base) / 8192 inside the flash, -1 outside.
int16_t velk_hal_flash_get_page_number(size_t address);
// Page count (512 when the size word reads 0) and pages per bank (256 when it reads 0 or 0xFFFF).
uint32_t velk_hal_flash_get_page_count(void);
uint32_t velk_hal_flash_get_pages_per_bank(void);
// The block's address; any other value fails velk_check.
uint32_t velk_hal_flash_otp_get_block_address(VelkHalFlashOtpBlock block);

#ifdef __cplusplus
}
#endif
