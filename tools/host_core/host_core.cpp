/*
 * Serves the heap, crash and log calls from the C library. Each allocation has a Block header just
 * before the pointer handed out, so velk_free() and velk_realloc() need pointers that came from
 * this heap. A failed allocation ends in the crash routine instead of returning null. Log lines
 * gather in one string under log_mutex until host_core_log_take() empties it.
 */
#include "tools/host_core/host_core.h"

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// With an 8-byte size_t the header is 16 bytes, so the pointer after it keeps the 16-byte
// alignment of calloc().
struct Block {
    size_t size;
    size_t pad;
};
std::mutex log_mutex;
std::string log_text;
bool log_echo = false;
} // namespace

extern "C" {

void* velk_malloc(size_t size) {
    Block* b = static_cast<Block*>(std::calloc(1, sizeof(Block) + size));
    if(!b) __velk_crash_implementation("out of memory");
    b->size = size;
    return b + 1;
}

void velk_free(void* ptr) {
    if(ptr) std::free(static_cast<Block*>(ptr) - 1);
}

void* velk_calloc(size_t count, size_t size) {
    size_t total;
    if(__builtin_mul_overflow(count, size, &total)) __velk_crash_implementation("out of memory");
    return velk_malloc(total);
}

void* velk_realloc(void* ptr, size_t size) {
    if(size == 0) {
        velk_free(ptr);
        return nullptr;
    }
    void* fresh = velk_malloc(size);
    if(ptr) {
        size_t old = (static_cast<Block*>(ptr) - 1)->size;
        // Growing from 8 to 20 bytes copies 8 and leaves the other 12 zero; shrinking copies just
        // the new size.
        std::memcpy(fresh, ptr, old < size ? old : size);
        velk_free(ptr);
    }
    return fresh;
}

char* velk_strdup(const char* text) {
    velk_check(text != nullptr);
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(velk_malloc(n));
    std::memcpy(copy, text, n);
    return copy;
}

void __velk_crash_implementation(const char* message) {
    uintptr_t code = reinterpret_cast<uintptr_t>(message);
    // The values 0, 1 and 2 are codes, not addresses, and must be sorted out before the message is
    // printed as text.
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

} // extern "C"

std::string host_core_log_take() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::string out;
    out.swap(log_text);
    return out;
}

void host_core_log_echo(bool echo) { log_echo = echo; }
