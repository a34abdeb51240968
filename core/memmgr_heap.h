// The heap allocator: first fit over an address-ordered free list with coalescing, 8-byte block
// headers and 8-byte alignment, on the hardware layer's memory region 0. Optional accounting of
// the blocks each thread holds.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEMMGR_HEAP_BLOCK_HEADER_SIZE 8u

// Never NULL: 0 bytes crashes with "malloc(0)", exhaustion with "out of memory".
void* pvPortMalloc(size_t size);
void vPortFree(void* ptr);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Bytes a block occupies in the heap (header and rounding included); ptr must be allocated.
size_t memmgr_heap_get_block_size(const void* ptr);
// Size of the largest free block, in bytes (header included).
size_t memmgr_heap_get_max_free_block(void);

// Per-thread accounting of the blocks a thread allocates and still holds (ids are VelkThreadId).
void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
// Bytes (as charged) the thread still holds; (size_t)-1 without accounting.
size_t memmgr_heap_get_thread_memory(void* thread_id);

#ifdef __cplusplus
}
#endif
