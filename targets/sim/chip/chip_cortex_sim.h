// The simulator's side of chip_cortex: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Interrupts map onto the kernel port: exception = 16 + IRQn. The vector table the firmware
// installs is called by the chip's dispatcher in interrupt context. chip_cpu_start_image runs no
// other image: it lets the transmitters finish and calls the board's jump handler (default:
// kern_exit(CHIP_EXIT_JUMP)).
#pragma once

#include <port/chip/chip_cortex.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Caches and prefetch ----------------------------------------------------------------------
uint32_t chip_icache_invalidations(void);
bool chip_flash_get_prefetch(void);

// ---- Floating-point exception mask of the system configuration controller --------------------
uint32_t chip_syscfg_get_fpu_interrupt_mask(void);

// ---- Host side --------------------------------------------------------------------------------
// What a system reset does. The handler must not return (it typically ends the process).
typedef void (*ChipResetHandler)(void* context);
void chip_set_reset_handler(ChipResetHandler handler, void* context);
// What starting another image does; the handler gets the vector table's address. A handler that
// returns makes chip_cpu_start_image return.
typedef void (*ChipJumpHandler)(uint32_t vector_table, void* context);
void chip_set_jump_handler(ChipJumpHandler handler, void* context);
// The systick's counter state as last programmed.
bool chip_systick_is_counter_enabled(void);
// A debugger attached: sets the debug-enable status bit.
void chip_set_debugger_attached(bool attached);
// Raises a processor fault: stores the status bits and address (when `address_valid`), and pends
// the exception (escalated to HardFault when its separate exception is not enabled).
void chip_raise_fault(uint32_t exception, uint32_t cfsr_bits, uint32_t address);
// A source whose level decides an interrupt's pending state: called after the exception ran and
// after its pending bit was cleared, so that a level still high pends it again.
typedef void (*ChipLevelHook)(void* context);
void chip_set_level_hook(uint32_t exception, ChipLevelHook hook, void* context);
// Back to the reset state (tests).
void chip_cortex_reset(void);

#ifdef __cplusplus
}
#endif
