// Internal flash: geometry, the OTP block addresses, page erase and page programming.
//
// Erase and programming run inside the core critical section. An error the controller reports
// (its error flags) is returned to the caller, with the controller locked and its flags cleared;
// time-outs and misuse stop the system (velk_crash, velk_check). Page numbers count from the
// flash base across both banks (0 .. page count - 1).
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

// The flash bytes [address, address + size) for reading, NULL when the range is not in the flash.
const uint8_t* velk_hal_flash_get_data(size_t address, size_t size);

// Erases one page (below the page count, else velk_check); false when the controller reports an
// error.
bool velk_hal_flash_erase(uint32_t page);
// Erases the page, then writes `length` bytes (1-8192) of `data` to its start; the rest of the page
// stays 0xFF. Afterwards reads of the page return the new data (the instruction cache is invalidated).
// False when the controller reports an erase or programming error: the page then holds part of
// the data at most.
bool velk_hal_flash_program_page(uint32_t page, const uint8_t* data, uint16_t length);

// Controller lock handling: unlock needs the controller locked, lock needs it unlocked, option-byte
// unlock needs it unlocked with the option bytes locked (velk_check otherwise).
void velk_hal_flash_unlock(void);
void velk_hal_flash_lock(void);
void velk_hal_flash_ob_unlock(void);
// Programs data[*bytes_programmed_total .. total_length) 16 bytes at a time from page_start_addr
// + *bytes_programmed_total (a short last quad-word padded with 0xFF), advancing the count. Runs
// with the controller unlocked and PG clear; true when done, false at the first quad-word the
// controller reports an error for (time-outs stop the system).
bool velk_hal_flash_program_quad_word_remainder(uint32_t page_start_addr, uint16_t* bytes_programmed_total,
                                               const uint8_t* data, uint16_t total_length);

// Start-up fix-up: clears option bit 28 when it is set (programs and reloads the option bytes).
void velk_hal_flash_init(void);

#ifdef __cplusplus
}
#endif
