// What the core runtime needs from the layers above it: the heap's memory, the stack guard, the
// cycle counter, and what the crash routine reads and does (debug flag, interrupt names, flash
// range, fault record, reset). The hardware layer installs its functions before velk_init; until
// then the core runs on defaults that need no hardware (no heap region, no stack guard, the
// kernel's cycle counter, a crash halts instead of resetting).
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} VelkMemoryRegion;

typedef enum {
    VelkMemoryHeapTrackModeNone = 0,
    VelkMemoryHeapTrackModeMain = 1,
    VelkMemoryHeapTrackModeTree = 2,
    VelkMemoryHeapTrackModeAll = 3,
} VelkMemoryHeapTrackMode;

// Every field is set; the table outlives the system.
typedef struct {
    // ---- Memory
    const VelkMemoryRegion* (*memory_get_region)(size_t index); // index 0: the heap
    void* (*memory_alloc)(size_t size); // the memory pool; NULL: the heap serves
    VelkMemoryHeapTrackMode (*memory_get_heap_track_mode)(void);
    // ---- Threads and time
    void (*set_stack_protection)(uint32_t* stack); // on every switch to a thread with this stack
    uint32_t (*cpu_get_cycle_count)(void);
    uint32_t (*cpu_get_cycles_per_us)(void);
    // ---- Crash routine (called with interrupts masked; none may allocate or wait)
    bool (*debug_mode)(void); // the non-volatile debug flag: halt instead of resetting
    bool (*debugger_attached)(void);
    const char* (*interrupt_name)(uint8_t exception); // NULL when it has none
    uintptr_t (*flash_begin)(void); // the image's flash, where a crash message may point
    uintptr_t (*flash_end)(void);
    void (*store_fault)(uint32_t fault); // kept across the reset
    void (*reset)(void); // does not return on the device
    void (*debug_enable)(void); // before halting for a debugger
} VelkCoreHooks;

void velk_core_set_hooks(const VelkCoreHooks* hooks);
const VelkCoreHooks* velk_core_hooks(void);

#ifdef __cplusplus
}
#endif
