// The flash controller of the chip (non-secure registers), with the rules of the STM32U5:
// - NSCR is locked after reset; the keys 0x45670123, 0xCDEF89AB in NSKEYR unlock it. A wrong key,
//   or a key while unlocked, locks NSCR until the next chip reset. OPTKEYR (0x08192A3B, 0x4C5D6E7F)
//   clears OPTLOCK the same way, only while NSCR is unlocked.
// - Pages are erased (0xFF) with PER + PNB + BKER + STRT; the flash is programmed with PG set,
//   one quad-word (two 64-bit writes, 16-byte aligned) at a time, or with BWR + PG a burst of
//   eight quad-words (128-byte aligned). A quad-word is written once after erase: programming one
//   that is not all 0xFF raises PROGERR; a misaligned or out-of-order write raises PGAERR; a write
//   without PG (or with PER) raises PGSERR; a write outside the flash and OTP raises PGAERR.
//   WDW is set while an incomplete quad-word or burst waits for its data; a write to NSSR while WDW
//   is set discards the pending data.
// - The OTP area (chip_memory's 512 bytes at 0x0BFA0000) is programmed like the flash, once per
//   quad-word, and is never erased.
// - OPTR is written while OPTLOCK is clear; OPTSTRT programs it, OBL_LAUNCH reloads the option
//   bytes.
// - Erase and programming keep BSY set for their duration; the effect lands when the operation
//   ends. A register write or flash write while BSY waits for the end of the operation, as the bus
//   stalls on the chip.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipFlashRegNskeyr = 0, // write only
    ChipFlashRegOptkeyr, // write only
    ChipFlashRegNssr, // write one to clear
    ChipFlashRegNscr,
    ChipFlashRegOptr,
} ChipFlashReg;

// NSSR
#define CHIP_FLASH_NSSR_EOP (1u << 0)
#define CHIP_FLASH_NSSR_OPERR (1u << 1)
#define CHIP_FLASH_NSSR_PROGERR (1u << 3)
#define CHIP_FLASH_NSSR_WRPERR (1u << 4)
#define CHIP_FLASH_NSSR_PGAERR (1u << 5)
#define CHIP_FLASH_NSSR_SIZERR (1u << 6)
#define CHIP_FLASH_NSSR_PGSERR (1u << 7)
#define CHIP_FLASH_NSSR_OPTWERR (1u << 13)
#define CHIP_FLASH_NSSR_BSY (1u << 16)
#define CHIP_FLASH_NSSR_WDW (1u << 17)
// NSCR
#define CHIP_FLASH_NSCR_PG (1u << 0)
#define CHIP_FLASH_NSCR_PER (1u << 1)
#define CHIP_FLASH_NSCR_MER1 (1u << 2)
#define CHIP_FLASH_NSCR_PNB_SHIFT 3u
#define CHIP_FLASH_NSCR_PNB_MASK (0xFFu << 3)
#define CHIP_FLASH_NSCR_BKER (1u << 11)
#define CHIP_FLASH_NSCR_BWR (1u << 14)
#define CHIP_FLASH_NSCR_MER2 (1u << 15)
#define CHIP_FLASH_NSCR_STRT (1u << 16)
#define CHIP_FLASH_NSCR_OPTSTRT (1u << 17)
#define CHIP_FLASH_NSCR_EOPIE (1u << 24)
#define CHIP_FLASH_NSCR_ERRIE (1u << 25)
#define CHIP_FLASH_NSCR_OBL_LAUNCH (1u << 27)
#define CHIP_FLASH_NSCR_OPTLOCK (1u << 30)
#define CHIP_FLASH_NSCR_LOCK (1u << 31)

#define CHIP_FLASH_KEY1 0x45670123u
#define CHIP_FLASH_KEY2 0xCDEF89ABu
#define CHIP_FLASH_OPTKEY1 0x08192A3Bu
#define CHIP_FLASH_OPTKEY2 0x4C5D6E7Fu

#define CHIP_FLASH_PAGE_SIZE 8192u
#define CHIP_FLASH_QUAD_WORD 16u
#define CHIP_FLASH_BURST 128u

uint32_t chip_flash_read(ChipFlashReg reg);
void chip_flash_write(ChipFlashReg reg, uint32_t value);
// A 64-bit store to a flash or OTP address (what `*(volatile uint64_t*)address = value` does).
void chip_flash_write_u64(uint32_t address, uint64_t value);
// Host memory that holds the flash bytes [address, address + size), NULL outside the flash.
const volatile uint8_t* chip_flash_map(uint32_t address, size_t size);
// ICACHE_CR.CACHEINV: the instruction cache drops what it holds (counted).
void chip_flash_icache_invalidate(void);

#ifdef __cplusplus
}
#endif
