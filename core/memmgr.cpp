// The allocation API of firmware code, routed to the heap allocator.
#include <core/memmgr.h>

#include <core/check.h>
#include <core/hooks.h>

#include <string.h>

extern "C" {

void* velk_malloc(size_t size) { return pvPortMalloc(size); }

void velk_free(void* ptr) { vPortFree(ptr); }

void* velk_calloc(size_t count, size_t size) {
    size_t total;
    // A product that does not fit cannot be satisfied any more than an oversized request.
    if(__builtin_mul_overflow(count, size, &total)) velk_crash("out of memory");
    return pvPortMalloc(total);
}

void* velk_realloc(void* ptr, size_t size) {
    if(size == 0) {
        vPortFree(ptr);
        return NULL;
    }
    void* block = pvPortMalloc(size);
    if(ptr) {
        size_t old_size = memmgr_heap_get_block_size(ptr) - MEMMGR_HEAP_BLOCK_HEADER_SIZE;
        memcpy(block, ptr, old_size < size ? old_size : size);
        vPortFree(ptr);
    }
    return block;
}

char* velk_strdup(const char* text) {
    velk_check(text);
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(pvPortMalloc(size));
    memcpy(copy, text, size);
    return copy;
}

void* memmgr_alloc_from_pool(size_t size) {
    void* block = velk_core_hooks()->memory_alloc(size);
    if(block) {
        memset(block, 0, size);
        return block;
    }
    return pvPortMalloc(size);
}

size_t memmgr_get_free_heap(void) { return xPortGetFreeHeapSize(); }
size_t memmgr_get_total_heap(void) { return xPortGetTotalHeapSize(); }
size_t memmgr_get_minimum_free_heap(void) { return xPortGetMinimumEverFreeHeapSize(); }

} // extern "C"
