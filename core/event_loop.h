// Event loop: the single-threaded dispatcher of a service. The thread that allocates a loop owns
// it; all callbacks (watched objects, timers, tick, custom events) run there, one at a time.
#pragma once

#include <core/base.h>
#include <core/event_loop_link.h>
#include <core/message_queue.h>
#include <core/semaphore.h>
#include <core/stream_buffer.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bits of the owner thread's notification word 2.
typedef enum {
    VelkEventLoopFlagEvent = (1u << 0),
    VelkEventLoopFlagStop = (1u << 1),
    VelkEventLoopFlagTimer = (1u << 2),
    VelkEventLoopFlagPending = (1u << 3),
    VelkEventLoopFlagCustom = (1u << 4),
    VelkEventLoopFlagAll = 0x1Fu,
} VelkEventLoopFlag;

typedef enum {
    VelkEventLoopProcessStatusComplete = 0,
    VelkEventLoopProcessStatusIncomplete = 1,
    VelkEventLoopProcessStatusFreeLater = 2,
} VelkEventLoopProcessStatus;

typedef enum {
    VelkEventLoopStateStopped = 0,
    VelkEventLoopStateRunning = 1,
} VelkEventLoopState;

typedef struct VelkEventLoop VelkEventLoop;

typedef void (*VelkEventLoopEventCallback)(VelkEventLoopObject* object, void* context);
typedef void (*VelkEventLoopTickCallback)(void* context);
typedef void (*VelkEventLoopPendingCallback)(void* context);
typedef void (*VelkEventLoopCustomCallback)(uint32_t events, void* context);

// Owner-thread operations.
VelkEventLoop* velk_event_loop_alloc(void);
void velk_event_loop_free(VelkEventLoop* loop);
void velk_event_loop_run(VelkEventLoop* loop);
// A non-NULL callback needs a non-zero interval; NULL removes the tick.
void velk_event_loop_tick_set(VelkEventLoop* loop, uint32_t interval, VelkEventLoopTickCallback callback, void* context);
void velk_event_loop_subscribe_message_queue(VelkEventLoop* loop, VelkMessageQueue* queue, VelkEventLoopEvent event,
                                             VelkEventLoopEventCallback callback, void* context);
void velk_event_loop_subscribe_semaphore(VelkEventLoop* loop, VelkSemaphore* semaphore, VelkEventLoopEvent event,
                                         VelkEventLoopEventCallback callback, void* context);
void velk_event_loop_subscribe_stream_buffer(VelkEventLoop* loop, VelkStreamBuffer* stream_buffer,
                                             VelkEventLoopEvent event, VelkEventLoopEventCallback callback,
                                             void* context);
void velk_event_loop_object_subscribe(VelkEventLoop* loop, VelkEventLoopObject* object,
                                      const VelkEventLoopContract* contract, VelkEventLoopEvent event,
                                      VelkEventLoopEventCallback callback, void* context);
void velk_event_loop_unsubscribe(VelkEventLoop* loop, VelkEventLoopObject* object);
bool velk_event_loop_is_subscribed(VelkEventLoop* loop, VelkEventLoopObject* object);
void velk_event_loop_set_custom_event_callback(VelkEventLoop* loop, VelkEventLoopCustomCallback callback, void* context);

// Any thread or interrupt.
void velk_event_loop_stop(VelkEventLoop* loop);
void velk_event_loop_set_custom_event(VelkEventLoop* loop, uint32_t events);
// Queues a callback that runs on the loop's thread on its next pass, in insertion order.
void velk_event_loop_pend_callback(VelkEventLoop* loop, VelkEventLoopPendingCallback callback, void* context);

VelkEventLoopState velk_event_loop_get_state(VelkEventLoop* loop);
// Stops the loop for signal 0 (the thread's signal callback while a loop exists).
bool velk_event_loop_signal_callback(uint32_t signal, void* arg, void* context);

#ifdef __cplusplus
}
#endif

#include <core/event_loop_timer.h>
