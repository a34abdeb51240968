#include <hal/velk_hal_memory.h>

#include <core/check.h>

// Stands for the SRAM between the end of the zeroed data and the main stack.
alignas(16) static uint8_t velk_hal_memory_heap[VELK_HAL_MEMORY_HEAP_SIZE];

static const VelkHalMemoryRegion memory_regions[] = {
    {velk_hal_memory_heap, sizeof(velk_hal_memory_heap)},
};

const VelkHalMemoryRegion* velk_hal_memory_get_region(size_t index) {
    velk_check(index < sizeof(memory_regions) / sizeof(memory_regions[0]));
    return &memory_regions[index];
}

void* velk_hal_memory_alloc(size_t size) {
    (void)size;
    return NULL;
}

VelkHalMemoryHeapTrackMode velk_hal_memory_get_heap_track_mode(void) {
    return VelkHalMemoryHeapTrackModeNone;
}
