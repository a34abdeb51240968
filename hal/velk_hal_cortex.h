// Processor core: cycle counter, debug connection, system reset.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Enables the debug monitor and the trace unit, starts the cycle counter from 0, enables flash
// prefetch and the instruction cache.
void velk_hal_cortex_init_early(void);

// System reset request of the whole microcontroller. Does not return.
void velk_hal_cortex_system_reset(void) __attribute__((noreturn));

typedef enum {
    VelkHalCortexJumpDFU = 0, // the microcontroller's built-in boot loader
    VelkHalCortexJumpSRAM = 1, // this image's own vector table
    VelkHalCortexJumpFlash = 2, // the main firmware
} VelkHalCortexJumpType;

#define VELK_HAL_CORTEX_JUMP_DFU_ADDRESS 0x0BF90000u
#define VELK_HAL_CORTEX_JUMP_SRAM_ADDRESS 0x20000000u
#define VELK_HAL_CORTEX_JUMP_FLASH_ADDRESS 0x08000000u

// The vector table address of a jump target; any other type crashes "Invalid parameter".
uint32_t velk_hal_cortex_resolve_jump_address(VelkHalCortexJumpType type);

// Hands the processor to the image at the target: interrupts masked, system tick stopped, every
// interrupt line disabled and cleared, backup-domain write access cleared, instruction cache
// invalidated and off, vector table moved, then the image's stack pointer and reset handler.
// Does not return (crash "Jump failed" if it does).
void velk_hal_cortex_jump(VelkHalCortexJumpType type) __attribute__((noreturn));

// The debug-enable status bit of the debug halting control register.
bool velk_hal_cortex_is_debugger_attached(void);

// The free-running 32-bit cycle counter.
uint32_t velk_hal_cpu_get_cycle_count(void);
// Core clock / 1,000,000.
uint32_t velk_hal_cpu_get_cycles_per_us(void);

// Keep (enable) or release (disable) the debug connection in the stop and standby modes.
void velk_hal_debug_enable(void);
void velk_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
