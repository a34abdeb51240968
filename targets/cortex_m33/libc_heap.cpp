// The C library's allocation entry points lead to the core heap.
#include <core/memmgr.h>

#include <stddef.h>
#include <string.h>

struct _reent;

extern "C" {

void* malloc(size_t size) { return velk_malloc(size); }
void free(void* ptr) { velk_free(ptr); }
void* calloc(size_t count, size_t size) { return velk_calloc(count, size); }
void* realloc(void* ptr, size_t size) { return velk_realloc(ptr, size); }
void* _malloc_r(struct _reent*, size_t size) { return velk_malloc(size); }
void _free_r(struct _reent*, void* ptr) { velk_free(ptr); }
void* _calloc_r(struct _reent*, size_t count, size_t size) { return velk_calloc(count, size); }
void* _realloc_r(struct _reent*, void* ptr, size_t size) { return velk_realloc(ptr, size); }

// Nothing grows the C library's own heap: every allocation is the core heap's.
void* _sbrk(ptrdiff_t) { return reinterpret_cast<void*>(-1); }

} // extern "C"
