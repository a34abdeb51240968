/*
 * Keeps one pointer to the hook table that the core reads through velk_core_hooks. It starts at a
 * constant table of defaults, so a lookup yields a usable table even before one is installed.
 * Installing stores the caller's pointer and not a copy, so that table must outlive its use.
 */
#include <core/hooks.h>

#include <port/kernel.h>

static const VelkMemoryRegion* default_memory_get_region(size_t index) { return NULL; }
static void* default_memory_alloc(size_t size) { return NULL; }
static VelkMemoryHeapTrackMode default_heap_track_mode(void) { return VelkMemoryHeapTrackModeNone; }
static void default_set_stack_protection(uint32_t* stack) {}
static uint32_t default_cycle_count(void) { return kern_cycle_counter(); }
// velk_delay_us divides by this, so KERN_CPU_HZ must be at least 1000000.
static uint32_t default_cycles_per_us(void) { return KERN_CPU_HZ / 1000000u; }
static bool default_false(void) { return false; }
static const char* default_interrupt_name(uint8_t exception) { return NULL; }
static uintptr_t default_zero(void) { return 0; }
static void default_store_fault(uint32_t fault) {}
static void default_nothing(void) {}

// Positional: entries must follow the field order of VelkCoreHooks, and swapped entries of one
// signature would still compile.
static const VelkCoreHooks velk_core_default_hooks = {
    default_memory_get_region, default_memory_alloc, default_heap_track_mode, default_set_stack_protection,
    default_cycle_count,       default_cycles_per_us, default_false,          default_false,
    default_interrupt_name,    default_zero,          default_zero,           default_store_fault,
    default_nothing,           default_nothing,
};

static const VelkCoreHooks* velk_core_current_hooks = &velk_core_default_hooks;

// NULL goes back to the defaults.
void velk_core_set_hooks(const VelkCoreHooks* hooks) {
    velk_core_current_hooks = hooks ? hooks : &velk_core_default_hooks;
}

const VelkCoreHooks* velk_core_hooks(void) { return velk_core_current_hooks; }
