// Critical sections for short register updates, usable from threads, interrupts and before the
// kernel runs.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t isrm; // saved interrupt mask (interrupt context or already masked)
    bool from_isr;
    bool kernel_running;
} __VelkCriticalInfo;

__VelkCriticalInfo __velk_critical_enter(void);
void __velk_critical_exit(__VelkCriticalInfo info);

#define VELK_CRITICAL_ENTER() __VelkCriticalInfo __velk_critical_info = __velk_critical_enter()
#define VELK_CRITICAL_EXIT() __velk_critical_exit(__velk_critical_info)

#ifdef __cplusplus
}
#endif
