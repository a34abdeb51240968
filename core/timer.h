// Kernel software timer; its callback runs on the kernel timer task "TimersSrv".
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkTimerTypeOnce = 0,
    VelkTimerTypePeriodic = 1,
} VelkTimerType;

typedef void (*VelkTimerCallback)(void* context);
typedef struct VelkTimer VelkTimer;

// Created dormant.
VelkTimer* velk_timer_alloc(VelkTimerCallback func, VelkTimerType type, void* context);
// (Re)starts with period `ticks` from now; VelkStatusErrorResource when the command was refused.
VelkStatus velk_timer_start(VelkTimer* instance, uint32_t ticks);
VelkStatus velk_timer_stop(VelkTimer* instance);
bool velk_timer_is_running(VelkTimer* instance);

#ifdef __cplusplus
}
#endif
