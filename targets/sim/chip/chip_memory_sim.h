// The simulator's side of chip_memory: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_memory.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
// Backup SRAM storage (CHIP_BKPSRAM_SIZE bytes; e.g. a mapped file). NULL: the chip's own array.
void chip_memory_attach_bkpsram(uint8_t* storage);
uint8_t* chip_memory_bkpsram(void);
// OTP contents (CHIP_OTP_SIZE bytes; erased 0xFF by default).
void chip_memory_load_otp(const uint8_t* data, size_t size);
void chip_memory_set_uid(const uint8_t uid[CHIP_UID_SIZE]);
// The flash-size word in KiB (2048 by default).
void chip_memory_set_flash_size_kib(uint16_t kib);

#ifdef __cplusplus
}
#endif
