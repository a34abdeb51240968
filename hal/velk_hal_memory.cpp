#include <hal/velk_hal_memory.h>

#include <core/check.h>

#if defined(VELK_HAL_MEMORY_LINKER_HEAP)
// The SRAM between the end of the zeroed data and the main stack, as the linker script places it.
extern "C" uint8_t __heap_start[], __heap_end[];
static VelkMemoryRegion memory_regions[] = {
    {__heap_start, 0},
};
#else
// Stands for the SRAM between the end of the zeroed data and the main stack.
alignas(16) static uint8_t velk_hal_memory_heap[VELK_HAL_MEMORY_HEAP_SIZE];

static const VelkMemoryRegion memory_regions[] = {
    {velk_hal_memory_heap, sizeof(velk_hal_memory_heap)},
};
#endif

const VelkMemoryRegion* velk_hal_memory_get_region(size_t index) {
    velk_check(index < sizeof(memory_regions) / sizeof(memory_regions[0]));
#if defined(VELK_HAL_MEMORY_LINKER_HEAP)
    memory_regions[0].size_bytes = (size_t)(__heap_end - __heap_start);
#endif
    return &memory_regions[index];
}

void* velk_hal_memory_alloc(size_t size) {
    (void)size;
    return NULL;
}

VelkMemoryHeapTrackMode velk_hal_memory_get_heap_track_mode(void) {
    return VelkMemoryHeapTrackModeNone;
}
