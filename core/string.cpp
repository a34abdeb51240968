/*
 * Implements a growable NUL-terminated string with two storage forms: up to six characters live
 * inside the object, longer text in a heap block. Small helpers hide which form is in use. A
 * change that may grow the text first makes room with string_ensure, then copies the bytes, and
 * then lets string_set_size store the length and terminator; that order matters because growing
 * can move the text and switch the form. Source text may point into the string being changed, so
 * append, assign, formatting and replacement each handle that case.
 */
#include <core/string.h>

#include <core/check.h>
#include <core/memmgr.h>

#include <stdio.h>
#include <string.h>

// Inline form: `heap` is NULL, the text is in `small` and its size in small[7].
struct VelkString {
    // This pointer alone tells which union member is valid, so the two must change together.
    char* heap;
    union {
        struct {
            // Length without the NUL, while alloc below is the block size with the NUL counted.
            size_t size;
            size_t alloc;
        } h;
        char small[8];
    } u;
};

namespace {

// Counts the NUL, because small[7] is taken by the size. The longest inline text is therefore 6
// characters.
constexpr size_t kInlineCapacity = 7;

char* string_data(VelkString* s) { return s->heap ? s->heap : s->u.small; }
const char* string_data(const VelkString* s) { return s->heap ? s->heap : s->u.small; }
size_t string_capacity(const VelkString* s) { return s->heap ? s->u.h.alloc : kInlineCapacity; }
size_t string_length(const VelkString* s) { return s->heap ? s->u.h.size : (uint8_t)s->u.small[7]; }

// The room must already exist: the heap branch writes the NUL at heap[size] without checking
// alloc. Callers either run string_ensure first or make the text shorter.
void string_set_size(VelkString* s, size_t size) {
    if(s->heap) {
        s->u.h.size = size;
        s->heap[size] = '\0';
    } else {
        velk_assert(size < kInlineCapacity);
        s->u.small[7] = (char)size;
        s->u.small[size] = '\0';
    }
}

// The block size for a write needing `needed` bytes (NUL included).
size_t string_grown_size(size_t needed) {
    size_t grown;
    // Adds half as reserve, so 8 needed bytes give a block of 12 and repeated appends reallocate
    // less often. A sum that overflows crashes instead of wrapping to a block that is too small.
    if(__builtin_add_overflow(needed, needed / 2, &grown)) velk_crash("AbortHandler");
    return grown;
}

// Makes room for `needed` bytes including the NUL; never shrinks.
void string_ensure(VelkString* s, size_t needed) {
    if(needed <= string_capacity(s)) return;
    size_t alloc = string_grown_size(needed);
    if(s->heap) {
        s->heap = (char*)velk_realloc(s->heap, alloc);
    } else {
        // The size and text must be taken out before the heap fields are written, because those
        // fields overlay the inline bytes.
        size_t size = (uint8_t)s->u.small[7];
        char* block = (char*)velk_malloc(alloc);
        memcpy(block, s->u.small, size + 1);
        s->heap = block;
        s->u.h.size = size;
    }
    s->u.h.alloc = alloc;
}

// True when `text` points into the string's own storage (it may move when the string grows).
bool string_owns(const VelkString* s, const char* text) {
    uintptr_t begin = (uintptr_t)string_data(s);
    uintptr_t at = (uintptr_t)text;
    // The range is the capacity, not the length. In the inline form that is 7 bytes, so the size
    // byte does not count as text.
    return at >= begin && at < begin + string_capacity(s);
}

void string_append(VelkString* s, const char* text, size_t length) {
    size_t size = string_length(s);
    bool own = string_owns(s, text);
    // Remembers the position as an offset, since growing can move the text. Appending "abcd" to
    // itself needs 9 bytes, moves to a block of 13, and the source pointer is then rebuilt from
    // the new storage.
    size_t offset = own ? (size_t)(text - string_data(s)) : 0;
    string_ensure(s, size + length + 1);
    if(own) text = string_data(s) + offset;
    memmove(string_data(s) + size, text, length);
    string_set_size(s, size + length);
}

void string_assign(VelkString* s, const char* text, size_t length) {
    if(string_owns(s, text)) {
        // A part of the string's own text: it fits, and the areas may overlap.
        memmove(string_data(s), text, length);
    } else {
        string_ensure(s, length + 1);
        memcpy(string_data(s), text, length);
    }
    string_set_size(s, length);
}

// strchr also matches the terminator of the set, so NUL is excluded first.
bool in_set(const char* chars, char c) { return c != '\0' && strchr(chars, c) != NULL; }

} // namespace

extern "C" {

VelkString* velk_string_alloc(void) {
    // Relies on zeroed memory: a NULL heap pointer and a zero size byte form an empty inline
    // string.
    VelkString* s = (VelkString*)velk_malloc(sizeof(VelkString));
    return s;
}

VelkString* velk_string_alloc_set(const VelkString* source) {
    VelkString* s = velk_string_alloc();
    velk_string_set(s, source);
    return s;
}

VelkString* velk_string_alloc_set_str(const char* text) {
    VelkString* s = velk_string_alloc();
    velk_string_set_str(s, text);
    return s;
}

VelkString* velk_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VelkString* s = velk_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

VelkString* velk_string_alloc_vprintf(const char* format, va_list args) {
    VelkString* s = velk_string_alloc();
    // The result is not passed on; if formatting fails, the caller receives an empty string.
    velk_string_vprintf(s, format, args);
    return s;
}

void velk_string_free(VelkString* s) {
    velk_check(s);
    velk_free(s->heap);
    velk_free(s);
}

// Gives the heap block back and returns to the inline form, unlike setting an empty text, which
// keeps the block.
void velk_string_reset(VelkString* s) {
    velk_check(s);
    velk_free(s->heap);
    s->heap = NULL;
    memset(&s->u, 0, sizeof(s->u));
}

void velk_string_reserve(VelkString* s, size_t alloc) {
    velk_check(s);
    size_t size = string_length(s);
    // Requests too small for the present text are raised, so reserving never cuts it. With 5
    // characters, a request of 0 becomes 6.
    if(alloc < size + 1) alloc = size + 1;
    if(alloc > kInlineCapacity) {
        // Takes the exact size without the extra half, so this call can also shrink a block.
        if(s->heap) {
            s->heap = (char*)velk_realloc(s->heap, alloc);
        } else {
            char* block = (char*)velk_malloc(alloc);
            memcpy(block, s->u.small, size + 1);
            s->heap = block;
            s->u.h.size = size;
        }
        s->u.h.alloc = alloc;
    } else if(s->heap) {
        // The block pointer and the size are saved before the inline bytes are filled, as these
        // overwrite the heap fields. Here alloc is at most 7, so the text has at most 6 characters
        // and fits.
        char* block = s->heap;
        s->heap = NULL;
        memcpy(s->u.small, block, size + 1);
        s->u.small[7] = (char)size;
        velk_free(block);
    }
}

const char* velk_string_get_cstr(const VelkString* s) {
    velk_check(s);
    return string_data(s);
}

size_t velk_string_size(const VelkString* s) {
    velk_check(s);
    return string_length(s);
}

bool velk_string_empty(const VelkString* s) { return velk_string_size(s) == 0; }

char velk_string_get_char(const VelkString* s, size_t index) {
    velk_check(s);
    // The index of the terminating NUL is refused as well.
    velk_check(index < string_length(s));
    return string_data(s)[index];
}

int velk_string_cmp(const VelkString* a, const VelkString* b) {
    velk_check(a && b);
    return strcmp(string_data(a), string_data(b));
}

int velk_string_cmp_str(const VelkString* a, const char* b) {
    velk_check(a && b);
    return strcmp(string_data(a), b);
}

bool velk_string_equal_str(const VelkString* s, const char* text) { return velk_string_cmp_str(s, text) == 0; }

bool velk_string_start_with_str(const VelkString* s, const char* start) {
    velk_check(s && start);
    size_t length = strlen(start);
    return length <= string_length(s) && memcmp(string_data(s), start, length) == 0;
}

bool velk_string_end_with_str(const VelkString* s, const char* end) {
    velk_check(s && end);
    size_t length = strlen(end);
    size_t size = string_length(s);
    // The length test must come first; otherwise size - length would wrap and point outside the
    // text.
    return length <= size && memcmp(string_data(s) + size - length, end, length) == 0;
}

void velk_string_set(VelkString* s, const VelkString* source) {
    velk_check(s && source);
    if(s == source) return;
    string_assign(s, string_data(source), string_length(source));
}

void velk_string_set_str(VelkString* s, const char* text) {
    velk_check(s && text);
    string_assign(s, text, strlen(text));
}

void velk_string_set_strn(VelkString* s, const char* text, size_t length) {
    velk_check(s && text);
    // Stops at the limit before reading, so the source needs no terminator within its first
    // `length` bytes.
    size_t n = 0;
    while(n < length && text[n] != '\0') n++;
    string_assign(s, text, n);
}

void velk_string_cat(VelkString* s, const VelkString* tail) {
    velk_check(s && tail);
    // Appending a string to itself works, because its length is read before the change and
    // string_append follows the moved text.
    string_append(s, string_data(tail), string_length(tail));
}

void velk_string_cat_str(VelkString* s, const char* tail) {
    velk_check(s && tail);
    string_append(s, tail, strlen(tail));
}

void velk_string_push_back(VelkString* s, char c) {
    velk_check(s);
    size_t size = string_length(s);
    // One byte for the character and one for the NUL.
    string_ensure(s, size + 2);
    string_data(s)[size] = c;
    string_set_size(s, size + 1);
}

int velk_string_printf(VelkString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = velk_string_vprintf(s, format, args);
    va_end(args);
    return result;
}

// The arguments may point into the string's own text, so the text is never formatted over its
// own storage: a short result goes through a stack buffer, a long one into a fresh block that
// replaces the old one only after formatting.
int velk_string_vprintf(VelkString* s, const char* format, va_list args) {
    velk_check(s && format);
    char local[128];
    va_list first;
    // Formatting uses up a va_list, so the first pass works on a copy and leaves `args` for a
    // possible second pass.
    va_copy(first, args);
    int length = vsnprintf(local, sizeof(local), format, first);
    va_end(first);
    if(length < 0) {
        // A formatting error leaves the string empty, not with its old text.
        string_set_size(s, 0);
        return length;
    }
    size_t needed = (size_t)length + 1;
    // A result of 127 characters needs 128 bytes and still goes this way; 128 characters need 129
    // and take the block below.
    if(needed <= sizeof(local)) {
        string_ensure(s, needed);
        memcpy(string_data(s), local, needed);
        string_set_size(s, (size_t)length);
        return length;
    }
    // Starts from the present capacity so that reserved room is not lost. An inline string
    // receiving 128 characters gets 129 + 64 = 193 bytes.
    size_t alloc = string_capacity(s);
    if(needed > alloc) alloc = string_grown_size(needed);
    char* block = (char*)velk_malloc(alloc);
    int again = vsnprintf(block, alloc, format, args);
    velk_check(again == length);
    velk_free(s->heap);
    s->heap = block;
    // The heap pointer must be set before string_set_size, which uses it to decide where length
    // and NUL go.
    s->u.h.alloc = alloc;
    string_set_size(s, (size_t)length);
    return length;
}

int velk_string_cat_printf(VelkString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = velk_string_cat_vprintf(s, format, args);
    va_end(args);
    return result;
}

int velk_string_cat_vprintf(VelkString* s, const char* format, va_list args) {
    velk_check(s && format);
    // Formats into a separate empty string, so arguments may point into `s`, and a failure leaves
    // `s` unchanged.
    VelkString tail = {};
    int result = velk_string_vprintf(&tail, format, args);
    if(result >= 0) string_append(s, string_data(&tail), string_length(&tail));
    velk_free(tail.heap);
    return result;
}

void velk_string_replace_at(VelkString* s, size_t position, size_t length, const char* replacement) {
    velk_check(s && replacement);
    size_t size = string_length(s);
    // Written as a subtraction because position + length could overflow; the first test keeps the
    // subtraction from wrapping.
    velk_check(position <= size && length <= size - position);
    // A replacement taken from the string itself would move or be overwritten: copy it first.
    char* copy = string_owns(s, replacement) ? velk_strdup(replacement) : NULL;
    if(copy) replacement = copy;
    size_t replacement_length = strlen(replacement);
    if(replacement_length != length) {
        size_t new_size = size + replacement_length - length;
        string_ensure(s, new_size + 1);
        char* data = string_data(s);
        // Shifts the tail together with its NUL. Replacing 2 characters at position 1 of "abcdef"
        // with "XYZ" moves 4 bytes from offset 3 to 4, and the copy below then gives "aXYZdef".
        memmove(data + position + replacement_length, data + position + length, size - position - length + 1);
        string_set_size(s, new_size);
    }
    memcpy(string_data(s) + position, replacement, replacement_length);
    velk_free(copy);
}

void velk_string_left(VelkString* s, size_t index) {
    velk_check(s);
    // An index at or beyond the length leaves the text as it is.
    if(index < string_length(s)) string_set_size(s, index);
}

void velk_string_right(VelkString* s, size_t index) {
    velk_check(s);
    size_t size = string_length(s);
    if(index >= size) {
        string_set_size(s, 0);
        return;
    }
    char* data = string_data(s);
    // Drops the first `index` characters: "abcdef" with index 2 becomes "cdef". The areas overlap,
    // hence memmove.
    memmove(data, data + index, size - index + 1);
    string_set_size(s, size - index);
}

void velk_string_trim(VelkString* s, const char* chars) {
    velk_check(s && chars);
    char* data = string_data(s);
    // The end is trimmed first and limits the scan from the front, so text made up only of trimmed
    // characters ends with both at 0 and becomes empty.
    size_t end = string_length(s);
    while(end > 0 && in_set(chars, data[end - 1])) end--;
    size_t begin = 0;
    while(begin < end && in_set(chars, data[begin])) begin++;
    memmove(data, data + begin, end - begin);
    string_set_size(s, end - begin);
}

size_t velk_string_search_str(const VelkString* s, const char* needle, size_t start) {
    velk_check(s && needle);
    // Starting exactly at the length is allowed; only an empty needle is found there.
    velk_check(start <= string_length(s));
    const char* data = string_data(s);
    const char* found = strstr(data + start, needle);
    return found ? (size_t)(found - data) : VELK_STRING_FAILURE;
}

size_t velk_string_search_char(const VelkString* s, char c, size_t start) {
    velk_check(s);
    size_t size = string_length(s);
    velk_check(start <= size);
    const char* data = string_data(s);
    // Searches the stored length only, so looking for NUL does not match the terminator.
    const void* found = memchr(data + start, c, size - start);
    return found ? (size_t)((const char*)found - data) : VELK_STRING_FAILURE;
}

size_t velk_string_search_rchar(const VelkString* s, char c, size_t start) {
    velk_check(s);
    size_t size = string_length(s);
    velk_check(start <= size);
    const char* data = string_data(s);
    // Scans backwards but not below `start`, so in "a/b/c" a '/' is found at 3 from start 0 and
    // not at all from start 4. Testing i - 1 keeps the unsigned index from wrapping at 0.
    for(size_t i = size; i > start; i--)
        if(data[i - 1] == c) return i - 1;
    return VELK_STRING_FAILURE;
}

} // extern "C"
