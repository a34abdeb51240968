// Memory protection unit: null-pointer guard, backup SRAM attributes, the running task's stack guard.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalMpuRegionNull = 0,
    VelkHalMpuRegionStack = 1,
    VelkHalMpuRegionBkpSram = 2,
} VelkHalMpuRegion;

// Memory attributes, the Null region over 0 .. 0x000FFFFF and the BkpSram region; logs
// "Initialization successful" (tag "MPU").
void velk_hal_mpu_init_early(void);

// Program one region. `address` must be a multiple of 32 and `size` a non-zero multiple of 32.
void velk_hal_mpu_protect_read_only(VelkHalMpuRegion region, uint32_t address, uint32_t size);
void velk_hal_mpu_protect_no_access(VelkHalMpuRegion region, uint32_t address, uint32_t size);
void velk_hal_mpu_configure_bkpsram(VelkHalMpuRegion region, uint32_t address, uint32_t size);

// Region Stack = read-only over the 32 bytes starting at `stack_pointer` rounded up to a multiple
// of 32. Called on every task switch.
void velk_hal_mpu_set_stack_protection(uint32_t* stack_pointer);

#ifdef __cplusplus
}
#endif
