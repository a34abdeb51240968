// Polling deadlines of the hardware layer on the cycle counter, wrap-safe for any length.
#pragma once

#include <hal/velk_hal_cortex.h>

typedef struct {
    uint32_t last;
    uint64_t elapsed;
    uint64_t limit;
} VelkHalDeadline;

static inline VelkHalDeadline velk_hal_deadline_start_us(uint64_t timeout_us) {
    VelkHalDeadline d;
    d.last = velk_hal_cpu_get_cycle_count();
    d.elapsed = 0;
    d.limit = timeout_us * velk_hal_cpu_get_cycles_per_us();
    return d;
}

static inline bool velk_hal_deadline_expired(VelkHalDeadline* d) {
    uint32_t now = velk_hal_cpu_get_cycle_count();
    d->elapsed += (uint32_t)(now - d->last);
    d->last = now;
    return d->elapsed >= d->limit;
}
