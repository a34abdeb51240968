// The operating-system layer the engine calls: threads, mutexes and a one-waiter thread sync.
// The engine only declares these; the integration links one implementation (the core runtime's,
// or lv_engine_os_none for single-threaded hosts).
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct VelkThread;
struct VelkMutex;

typedef enum {
    LV_THREAD_PRIO_LOWEST = 0,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

typedef struct {
    struct VelkThread* velk_thread;
    void (*callback)(void* user_data);
    void* user_data;
} lv_thread_t;

typedef struct {
    struct VelkMutex* velk_mutex;
} lv_mutex_t;

typedef struct {
    void* sync_thread; // the waiting thread, or NULL
    bool sync_pending; // a signal came before the wait
} lv_thread_sync_t;

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

// The engine's global lock (a plain mutex made at lv_init): held by lv_timer_handler, and by
// any other thread that touches engine objects.
void lv_lock(void);
lv_result_t lv_lock_isr(void);
void lv_unlock(void);

#ifdef __cplusplus
}
#endif
