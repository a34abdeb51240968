// Counting or binary semaphore; watchable by an event loop (In: count > 0, Out: room to release).
#pragma once

#include <core/base.h>
#include <core/event_loop_link.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelkSemaphore VelkSemaphore;

// max_count >= 1, initial_count <= max_count; max_count 1 makes a binary semaphore.
VelkSemaphore* velk_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
// Not watched by an event loop.
void velk_semaphore_free(VelkSemaphore* instance);
VelkStatus velk_semaphore_acquire(VelkSemaphore* instance, uint32_t timeout);
VelkStatus velk_semaphore_release(VelkSemaphore* instance);
uint32_t velk_semaphore_get_count(VelkSemaphore* instance);
uint32_t velk_semaphore_get_space(VelkSemaphore* instance);

VelkEventLoopLink* velk_semaphore_event_loop_get_link(VelkEventLoopObject* object);
bool velk_semaphore_event_loop_get_level(VelkEventLoopObject* object, VelkEventLoopEvent event);
extern const VelkEventLoopContract velk_semaphore_event_loop_contract;

#ifdef __cplusplus
}
#endif
