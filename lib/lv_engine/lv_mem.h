// The engine's allocator: every block comes from the core heap, zero-filled.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// lv_obj_class_create_obj sets only a few fields and relies on the zero fill for the rest, such as
// empty child, style and event lists.
void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_calloc(size_t count, size_t size);
// Growing arrays start from NULL, so a NULL ptr must act as a first allocation.
void* lv_realloc(void* ptr, size_t size);
void lv_free(void* ptr);
char* lv_strdup(const char* text);
void lv_memcpy(void* dst, const void* src, size_t size);
void lv_memset(void* dst, uint8_t value, size_t size);
void lv_memzero(void* dst, size_t size);
size_t lv_strlen(const char* text);
int lv_strcmp(const char* a, const char* b);

#ifdef __cplusplus
}
#endif
