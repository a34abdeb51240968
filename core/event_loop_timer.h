// One-shot or periodic timers whose callbacks run on an event loop's thread. Start, stop and free
// are requests the loop applies on its next pass, so they are safe from any of its callbacks.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelkEventLoop VelkEventLoop;
typedef struct VelkEventLoopTimer VelkEventLoopTimer;

typedef enum {
    VelkEventLoopTimerTypeOnce = 0,
    VelkEventLoopTimerTypePeriodic = 1,
} VelkEventLoopTimerType;

typedef void (*VelkEventLoopTimerCallback)(void* context);

VelkEventLoopTimer* velk_event_loop_timer_alloc(VelkEventLoop* loop, VelkEventLoopTimerCallback callback,
                                                VelkEventLoopTimerType type, void* context);
void velk_event_loop_timer_free(VelkEventLoopTimer* timer);
void velk_event_loop_timer_start(VelkEventLoopTimer* timer, uint32_t interval);
// Starts again with the interval in effect (a periodic timer must have one).
void velk_event_loop_timer_restart(VelkEventLoopTimer* timer);
void velk_event_loop_timer_stop(VelkEventLoopTimer* timer);
uint32_t velk_event_loop_timer_get_remaining_time(const VelkEventLoopTimer* timer);
uint32_t velk_event_loop_timer_get_interval(const VelkEventLoopTimer* timer);
bool velk_event_loop_timer_is_running(const VelkEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
