// The one-shot completion lock of a service request: an event flag whose bit 0 the serving
// thread sets when the request is finished.
#pragma once

#include <core/event_flag.h>

typedef VelkEventFlag* VelkApiLock;

#define VELK_API_LOCK_DONE 1u

static inline VelkApiLock api_lock_alloc_locked(void) {
    return velk_event_flag_alloc();
}

static inline void api_lock_unlock(VelkApiLock lock) {
    velk_event_flag_set(lock, VELK_API_LOCK_DONE);
}

// Waits for the serving thread without limit, then frees the lock.
static inline void api_lock_wait_unlock_and_free(VelkApiLock lock) {
    velk_event_flag_wait(lock, VELK_API_LOCK_DONE, VelkFlagWaitAny, VelkWaitForever);
    velk_event_flag_free(lock);
}
