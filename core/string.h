// VelkString: a growable NUL-terminated byte string. Texts of up to 6 bytes live inside the
// object; longer ones in a heap block that grows by half again. Sizes and positions count bytes.
#pragma once

#include <core/base.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelkString VelkString;

#define VELK_STRING_FAILURE ((size_t)-1)

VelkString* velk_string_alloc(void);
VelkString* velk_string_alloc_set(const VelkString* source);
VelkString* velk_string_alloc_set_str(const char* text);
VelkString* velk_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VelkString* velk_string_alloc_vprintf(const char* format, va_list args);
void velk_string_free(VelkString* string);
// Empties the string and releases its heap block.
void velk_string_reset(VelkString* string);
// Capacity becomes exactly max(alloc, size + 1); 7 bytes or less is the inline form.
void velk_string_reserve(VelkString* string, size_t alloc);

const char* velk_string_get_cstr(const VelkString* string);
size_t velk_string_size(const VelkString* string);
bool velk_string_empty(const VelkString* string);
char velk_string_get_char(const VelkString* string, size_t index);
int velk_string_cmp(const VelkString* a, const VelkString* b);
int velk_string_cmp_str(const VelkString* a, const char* b);
bool velk_string_start_with_str(const VelkString* string, const char* start);
bool velk_string_end_with_str(const VelkString* string, const char* end);
bool velk_string_equal_str(const VelkString* string, const char* text);

void velk_string_set(VelkString* string, const VelkString* source);
void velk_string_set_str(VelkString* string, const char* text);
void velk_string_set_strn(VelkString* string, const char* text, size_t length);
void velk_string_cat(VelkString* string, const VelkString* tail);
void velk_string_cat_str(VelkString* string, const char* tail);
void velk_string_push_back(VelkString* string, char c);

// Replace the contents; the formatted length, or a negative value (string left empty).
int velk_string_printf(VelkString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int velk_string_vprintf(VelkString* string, const char* format, va_list args);
// Append formatted text.
int velk_string_cat_printf(VelkString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int velk_string_cat_vprintf(VelkString* string, const char* format, va_list args);

// Replaces the `length` bytes at `position` by `replacement` (any length).
void velk_string_replace_at(VelkString* string, size_t position, size_t length, const char* replacement);
// Keeps the first `index` bytes.
void velk_string_left(VelkString* string, size_t index);
// Drops the first `index` bytes.
void velk_string_right(VelkString* string, size_t index);
// Removes every byte of `chars` at both ends.
void velk_string_trim(VelkString* string, const char* chars);

size_t velk_string_search_str(const VelkString* string, const char* needle, size_t start);
size_t velk_string_search_char(const VelkString* string, char c, size_t start);
size_t velk_string_search_rchar(const VelkString* string, char c, size_t start);

#ifdef __cplusplus
}
#endif
