// The one core heap. Firmware code allocates only through these functions (never the host's
// malloc or operator new). Blocks are zero-filled; allocation never returns NULL: running out
// stops the system with "out of memory".
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

void* velk_malloc(size_t size);
void velk_free(void* ptr); // NULL is ignored
void* velk_calloc(size_t count, size_t size);
void* velk_realloc(void* ptr, size_t size); // size 0 frees and returns NULL
char* velk_strdup(const char* text);

// Memory that is never freed: the hardware layer's pool first, the heap otherwise.
void* memmgr_alloc_from_pool(size_t size);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);

#ifdef __cplusplus
}
#endif

#include <core/memmgr_heap.h>
