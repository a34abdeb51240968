// The hardware layer's side of what the core runtime needs (core/hooks.h).
#include <hal/velk_hal.h>

#include <core/hooks.h>
#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_flash.h>
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_memory.h>
#include <hal/velk_hal_mpu.h>
#include <hal/velk_hal_nvm.h>
#include <hal/velk_hal_power.h>

// Binds the flag, since the hook takes no argument. The flag is looked up on each call, not cached
// at install time.
static bool core_hooks_debug_mode(void) { return velk_hal_nvm_is_flag_set(VelkHalNvmFlagDebug); }
static uintptr_t core_hooks_flash_begin(void) { return (uintptr_t)velk_hal_flash_get_base(); }
static uintptr_t core_hooks_flash_end(void) { return (uintptr_t)velk_hal_flash_get_free_end_address(); }

// Filled by position, so the order must match VelkCoreHooks. The compiler cannot catch a swap of
// entries with the same signature, such as the flash begin and end functions.
static const VelkCoreHooks velk_hal_core_hooks = {
    velk_hal_memory_get_region,
    velk_hal_memory_alloc,
    velk_hal_memory_get_heap_track_mode,
    velk_hal_mpu_set_stack_protection,
    velk_hal_cpu_get_cycle_count,
    velk_hal_cpu_get_cycles_per_us,
    core_hooks_debug_mode,
    velk_hal_cortex_is_debugger_attached,
    velk_hal_interrupt_get_name,
    core_hooks_flash_begin,
    core_hooks_flash_end,
    velk_hal_nvm_set_fault_data,
    velk_hal_power_reset,
    velk_hal_debug_enable,
};

// The table is static and constant, so the pointer handed over stays valid for as long as the
// image runs.
void velk_hal_install_core_hooks(void) { velk_core_set_hooks(&velk_hal_core_hooks); }
