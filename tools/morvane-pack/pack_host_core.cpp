/*
 * Implements the firmware's heap, crash, log and flash geometry functions on the host. Heap blocks
 * carry a header with their size, which realloc needs to know how much to copy. Log lines gather
 * in one string under a mutex until pack_host_log_take empties it, and the flash queries share one
 * adjustable size.
 */
#include "tools/morvane-pack/pack_host_core.h"

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <hal/velk_hal_flash.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// Sits in front of each block. With 8-byte size_t it takes 16 bytes, so the pointer behind it
// keeps calloc's 16-byte alignment.
struct Block {
    size_t size;
    size_t pad;
};
std::mutex log_mutex;
std::string log_text;
bool log_echo = false;
size_t kFlashSize = 2u * 1024u * 1024u;
} // namespace

extern "C" {

void* velk_malloc(size_t size) {
    // Memory comes zeroed, which velk_calloc relies on. Running out crashes, so callers get no
    // null.
    Block* b = static_cast<Block*>(std::calloc(1, sizeof(Block) + size));
    if(!b) __velk_crash_implementation("out of memory");
    b->size = size;
    return b + 1;
}

void velk_free(void* ptr) {
    // Steps back over the header, so ptr must come from this heap.
    if(ptr) std::free(static_cast<Block*>(ptr) - 1);
}

void* velk_calloc(size_t count, size_t size) {
    return velk_malloc(count * size);
}

void* velk_realloc(void* ptr, size_t size) {
    if(size == 0) {
        velk_free(ptr);
        return nullptr;
    }
    // The block moves even when it shrinks; growing from 10 to 16 bytes copies 10 and leaves 6
    // zero.
    void* fresh = velk_malloc(size);
    if(ptr) {
        size_t old = (static_cast<Block*>(ptr) - 1)->size;
        std::memcpy(fresh, ptr, old < size ? old : size);
        velk_free(ptr);
    }
    return fresh;
}

char* velk_strdup(const char* text) {
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(velk_malloc(n));
    std::memcpy(copy, text, n);
    return copy;
}

void __velk_crash_implementation(const char* message) {
    // The values 0, 1 and 2 are codes carried in the pointer and must not be read as text.
    uintptr_t code = reinterpret_cast<uintptr_t>(message);
    const char* text = code == 0 ? "Fatal Error" : code == 1 ? "velk_assert failed" : code == 2 ? "velk_check failed" : message;
    std::fprintf(stderr, "crash: %s\n", text);
    std::abort();
}

void velk_log_print_format(VelkLogLevel level, const char* tag, const char* format, ...) {
    static const char letters[] = "??EWIDT";
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::string line = std::string("[") + letters[level <= VelkLogLevelTrace ? level : 0] + "][" + tag + "] " + text + "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    if(log_echo) std::fputs(line.c_str(), stderr);
    log_text += line;
}

size_t velk_hal_flash_get_base(void) {
    return VELK_HAL_FLASH_BASE;
}

size_t velk_hal_flash_get_page_size(void) {
    return VELK_HAL_FLASH_PAGE_SIZE;
}

const void* velk_hal_flash_get_free_end_address(void) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(VELK_HAL_FLASH_BASE + kFlashSize));
}

int16_t velk_hal_flash_get_page_number(size_t address) {
    // The end is exclusive: the first address past the flash gives -1.
    if(address < VELK_HAL_FLASH_BASE || address >= VELK_HAL_FLASH_BASE + kFlashSize) return -1;
    return static_cast<int16_t>((address - VELK_HAL_FLASH_BASE) / VELK_HAL_FLASH_PAGE_SIZE);
}

} // extern "C"

std::string pack_host_log_take() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::string out;
    out.swap(log_text);
    return out;
}

void pack_host_log_echo(bool echo) {
    log_echo = echo;
}

void pack_host_flash_set_size(size_t bytes) {
    kFlashSize = bytes;
}
