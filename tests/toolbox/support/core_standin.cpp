// Host stand-in for the core heap, crash routine and logger, linked into the toolbox unit tests
// while the core library is not part of the build. Allocations are zero-filled like the core
// heap's; a crash prints its message and aborts (death tests match the message).
#include "tests/toolbox/support/log_capture.h"

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
// Serves heap, crash, log and delay calls from the host C library. An allocation carries a Block
// header just before the pointer handed out, so free and realloc step back one Block to find the
// real start and the old size. Log lines gather in one string under a mutex until
// toolbox_test_log_take empties it. Delays return at once and are summed instead.
struct Block {
    size_t size;
    // Keeps the header at two size_t, 16 bytes on a 64-bit host, so the pointer after it stays
    // aligned like calloc's.
    size_t pad;
};
std::mutex log_mutex;
std::string log_text;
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
    return velk_malloc(count * size);
}

void* velk_realloc(void* ptr, size_t size) {
    if(size == 0) {
        velk_free(ptr);
        return nullptr;
    }
    void* fresh = velk_malloc(size);
    if(ptr) {
        size_t old = (static_cast<Block*>(ptr) - 1)->size;
        // Growing from 4 to 10 bytes copies 4 and leaves the other 6 zero; shrinking copies just
        // the new size.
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
    uintptr_t code = reinterpret_cast<uintptr_t>(message);
    // Values 0 to 2 are codes passed in place of a pointer and must not be read as text.
    const char* text = code == 0 ? "Fatal Error" : code == 1 ? "velk_assert failed" : code == 2 ? "velk_check failed" : message;
    std::fprintf(stderr, "crash: %s\n", text);
    std::abort();
}

void velk_log_print_format(VelkLogLevel level, const char* tag, const char* format, ...) {
    static const char letters[] = "??EWIDT";
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text += '[';
    // Levels above trace fall back to index 0, which prints '?'.
    log_text += letters[level <= VelkLogLevelTrace ? level : 0];
    log_text += "][";
    log_text += tag;
    log_text += "] ";
    log_text += text;
    log_text += '\n';
}

} // extern "C"

namespace {
uint32_t delay_total_ms = 0;
}

extern "C" void velk_delay_ms(uint32_t milliseconds) {
    delay_total_ms += milliseconds;
}

uint32_t toolbox_test_delay_total_ms() {
    return delay_total_ms;
}

std::string toolbox_test_log_take() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::string out;
    out.swap(log_text);
    return out;
}
