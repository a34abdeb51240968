/*
 * Turns a time-out in microseconds into processor cycles and polls the free-running cycle counter
 * until that many have passed.
 */
#include <lib/toolbox/timers.h>

#include <core/check.h>
#include <core/hooks.h>
#include <port/chip/chip_cortex.h>

PreciseTimer precise_timer_create(uint32_t timeout_us) {
    const uint32_t cycles_per_us = velk_core_hooks()->cpu_get_cycles_per_us();
    velk_check(cycles_per_us > 0);
    // Keeps the product below within 32 bits: at 64 cycles per microsecond the longest time-out is
    // 67108862 us, about 67 s.
    velk_check(timeout_us < 0xFFFFFFFFu / cycles_per_us);
    PreciseTimer timer;
    timer.start = chip_dwt_get_cycle_count();
    timer.timeout = timeout_us * cycles_per_us;
    return timer;
}

bool precise_timer_is_expired(const PreciseTimer timer) {
    return (uint32_t)(chip_dwt_get_cycle_count() - timer.start) >= timer.timeout;
}

bool precise_timer_wait_for(const PreciseTimer timer, TimerConditionCallback condition_cb, void* context) {
    velk_check(condition_cb);
    for(;;) {
        const bool reached = condition_cb(context);
        // Sampled after the condition, so a condition that comes true too late counts as a
        // time-out.
        const bool expired = precise_timer_is_expired(timer);
        if(reached) return !expired;
        if(expired) return false;
    }
}
