// Host stand-in for the core heap, log and crash routine, so that the engine runs in the asset
// tool and in its tests as it runs on the device. A crash prints its text and aborts.
#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
struct Block {
    size_t size;
    size_t pad;
};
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

void* velk_calloc(size_t count, size_t size) { return velk_malloc(count * size); }

void* velk_realloc(void* ptr, size_t size) {
    if(size == 0) {
        velk_free(ptr);
        return nullptr;
    }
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
    uintptr_t code = reinterpret_cast<uintptr_t>(message);
    const char* text = code == 0 ? "Fatal Error" : code == 1 ? "velk_assert failed" : code == 2 ? "velk_check failed" : message;
    std::fprintf(stderr, "crash: %s\n", text);
    std::abort();
}

void velk_log_print_format(VelkLogLevel level, const char* tag, const char* format, ...) {
    if(!std::getenv("MORVANE_ASSET_LOG")) return;
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "[%d][%s] ", (int)level, tag);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}
}
