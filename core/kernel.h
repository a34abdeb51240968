// Kernel time and context queries: one tick is one millisecond.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// True in interrupt context; once the scheduler runs, also while interrupts are masked.
bool velk_kernel_is_irq_or_masked(void);
// True only while the scheduler runs (not before it starts, not while it is suspended).
bool velk_kernel_is_running(void);

// True once the scheduler has been started (running or suspended).
bool velk_kernel_is_started(void);
// The tick interrupt's entry into the kernel; only once the scheduler has been started.
void velk_kernel_tick(void);

// Ticks since the kernel started (usable in interrupts).
uint32_t velk_get_tick(void);
uint32_t velk_ms_to_ticks(uint32_t milliseconds);

// Blocks the calling thread; 0 yields.
void velk_delay_tick(uint32_t ticks);
// Blocks for ms + 1 ticks (so that at least ms whole milliseconds pass); spins in interrupt
// context, with interrupts masked, before the kernel runs and while the scheduler is suspended
// (no thread can block then).
void velk_delay_ms(uint32_t milliseconds);
// Spins on the cycle counter.
void velk_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
