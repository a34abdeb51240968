// Mutex, normal or recursive, with priority inheritance. Not usable in interrupts.
#pragma once

#include <core/base.h>
#include <core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkMutexTypeNormal = 0,
    VelkMutexTypeRecursive = 1,
} VelkMutexType;

typedef struct VelkMutex VelkMutex;

VelkMutex* velk_mutex_alloc(VelkMutexType type);
void velk_mutex_free(VelkMutex* instance);
VelkStatus velk_mutex_acquire(VelkMutex* instance, uint32_t timeout);
// VelkStatusErrorResource when the caller does not hold it.
VelkStatus velk_mutex_release(VelkMutex* instance);
// The holder or NULL (usable in interrupt context).
VelkThreadId velk_mutex_get_owner(VelkMutex* instance);

#ifdef __cplusplus
}
#endif
