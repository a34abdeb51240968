// Threads: a kernel task with a name, an application id, an owned stack, observable states and a
// return code. Ordinary threads end, are reaped and may be joined and freed; service threads run
// for the life of the system.
#pragma once

#include <core/base.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkThreadPriorityIdle = 0,
    VelkThreadPriorityInit = 4,
    VelkThreadPriorityLowest = 14,
    VelkThreadPriorityLow = 15,
    VelkThreadPriorityNormal = 16,
    VelkThreadPriorityHigh = 17,
    VelkThreadPriorityHighest = 18,
    VelkThreadPriorityIsr = 31,
} VelkThreadPriorityValue;
typedef uint8_t VelkThreadPriority;

typedef enum {
    VelkThreadStateStopped = 0,
    VelkThreadStateStopping = 1,
    VelkThreadStateStarting = 2,
    VelkThreadStateRunning = 3,
} VelkThreadState;

typedef struct VelkThread VelkThread;
// The kernel task handle; the id of a VelkThread is the object's own address.
typedef void* VelkThreadId;

typedef int32_t (*VelkThreadCallback)(void* context);
typedef void (*VelkThreadStateCallback)(VelkThread* thread, VelkThreadState state, void* context);
typedef bool (*VelkThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*VelkThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*VelkThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

#define VELK_THREAD_STACK_SIZE_MAX 262140u

VelkThread* velk_thread_alloc(void);
VelkThread* velk_thread_alloc_ex(const char* name, uint32_t stack_size, VelkThreadCallback callback,
                                 void* context);
// Object and stack from the memory pool; never freed, must never return.
VelkThread* velk_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VelkThreadCallback callback, void* context);
void velk_thread_free(VelkThread* thread);

void velk_thread_set_name(VelkThread* thread, const char* name);
void velk_thread_set_appid(VelkThread* thread, const char* appid);
void velk_thread_set_stack_size(VelkThread* thread, size_t stack_size);
void velk_thread_set_callback(VelkThread* thread, VelkThreadCallback callback);
void velk_thread_set_context(VelkThread* thread, void* context);
void velk_thread_set_priority(VelkThread* thread, VelkThreadPriority priority);
void velk_thread_set_state_callback(VelkThread* thread, VelkThreadStateCallback callback);
void velk_thread_set_state_context(VelkThread* thread, void* context);
// Allowed while Stopped or from the thread itself.
void velk_thread_set_signal_callback(VelkThread* thread, VelkThreadSignalCallback callback, void* context);
VelkThreadSignalCallback velk_thread_get_signal_callback(const VelkThread* thread);
// Calls the thread's signal callback; false when it has none or does not handle the signal.
bool velk_thread_signal(const VelkThread* thread, uint32_t signal, void* arg);
void velk_thread_set_stdout_callback(VelkThread* thread, VelkThreadStdoutWriteCallback callback, void* context);
// Buffers text of the calling thread's standard output, passed on at every newline and at the end.
size_t velk_thread_stdout_write(const char* data, size_t size);
void velk_thread_stdout_flush(void);

// Changes the calling thread's kernel priority at once.
void velk_thread_set_current_priority(VelkThreadPriority priority);

void velk_thread_start(VelkThread* thread);
// Waits until the thread is Stopped (polling every 2 ticks). Always true.
bool velk_thread_join(VelkThread* thread);

VelkThreadState velk_thread_get_state(const VelkThread* thread);
int32_t velk_thread_get_return_code(const VelkThread* thread);
const char* velk_thread_get_name(const VelkThread* thread);
VelkThreadId velk_thread_get_id(const VelkThread* thread);
VelkThreadId velk_thread_get_current_id(void);
// NULL in a kernel-owned task or before the scheduler runs.
VelkThread* velk_thread_get_current(void);
// "system" in interrupt context, for NULL and for tasks without a VelkThread.
const char* velk_thread_get_appid(VelkThreadId id);
// Bytes still held when the thread ended (only with allocation accounting).
size_t velk_thread_get_heap_size(const VelkThread* thread);
// Smallest free stack space the thread ever had, in bytes.
size_t velk_thread_get_stack_space(VelkThreadId id);

void velk_thread_yield(void);

// Thread flags (bits 0-30). Results with bit 31 set are VelkStatus errors read as unsigned.
uint32_t velk_thread_flags_set(VelkThreadId id, uint32_t flags);
uint32_t velk_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Creates the reaper's queue; called by velk_init.
void velk_thread_init(void);
// The reaper: deletes the kernel task of every finished thread. Never returns.
void velk_thread_scrub(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
