// The heap's memory region and the (empty) memory pool.
#pragma once

#include <core/hooks.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_HAL_MEMORY_HEAP_SIZE 2066000u

// Index 0 only (the heap region, 2,066,000 bytes); any other index crashes.
const VelkMemoryRegion* velk_hal_memory_get_region(size_t index);
// The pool is empty in this image: always NULL, callers fall back to the heap.
void* velk_hal_memory_alloc(size_t size);
// None in this image.
VelkMemoryHeapTrackMode velk_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
