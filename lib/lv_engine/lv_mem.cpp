/*
 * Forwards the engine's allocation calls to the core heap and its memory and string helpers to the
 * C library.
 */
#include <lib/lv_engine/lv_mem.h>

#include <core/memmgr.h>
#include <string.h>

// Makes the same call as lv_malloc_zeroed: callers count on zeroed memory from both, so a
// replacement heap call has to clear the block too.
void* lv_malloc(size_t size) { return velk_malloc(size); }
void* lv_malloc_zeroed(size_t size) { return velk_malloc(size); }
void* lv_calloc(size_t count, size_t size) { return velk_calloc(count, size); }
void* lv_realloc(void* ptr, size_t size) { return velk_realloc(ptr, size); }
void lv_free(void* ptr) { velk_free(ptr); }
char* lv_strdup(const char* text) { return velk_strdup(text); }
void lv_memcpy(void* dst, const void* src, size_t size) { memcpy(dst, src, size); }
void lv_memset(void* dst, uint8_t value, size_t size) { memset(dst, value, size); }
void lv_memzero(void* dst, size_t size) { memset(dst, 0, size); }
size_t lv_strlen(const char* text) { return strlen(text); }
int lv_strcmp(const char* a, const char* b) { return strcmp(a, b); }
