// Microsecond polling time-outs on the processor cycle counter (read from the chip interface; the
// core clock's rate comes through the core's hooks, so that the hardware layer can build on these
// timers).
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t start;
    uint32_t timeout;
} PreciseTimer;

typedef bool (*TimerConditionCallback)(void* context);

// `timeout_us` must fit the 32-bit cycle counter.
PreciseTimer precise_timer_create(uint32_t timeout_us);

// Correct across one wrap of the counter.
bool precise_timer_is_expired(const PreciseTimer timer);

// Polls `condition_cb` until it holds or the timer expires; true only if it held in time.
bool precise_timer_wait_for(const PreciseTimer timer, TimerConditionCallback condition_cb, void* context);

#ifdef __cplusplus
}
#endif
