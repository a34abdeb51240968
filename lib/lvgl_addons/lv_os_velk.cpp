// The engine's operating-system layer over the core runtime: engine threads are core threads,
// engine mutexes are plain core mutexes, and a thread sync is thread flag 1 of its one waiter.
#include <lib/lv_engine/lv_os.h>

#include <core/check.h>
#include <core/critical.h>
#include <core/mutex.h>
#include <core/thread.h>

// This flag bit is taken in any thread that waits on a sync; using it there for something else
// would wake the wait wrongly.
#define LV_OS_VELK_SYNC_FLAG 1u

// Indexed directly by the engine's priority value, so the order has to follow that enum.
// lv_thread_init checks the range first.
static const VelkThreadPriority lv_prio_map[] = {
    VelkThreadPriorityLowest, // LV_THREAD_PRIO_LOWEST
    VelkThreadPriorityLow,    // LV_THREAD_PRIO_LOW
    VelkThreadPriorityNormal, // LV_THREAD_PRIO_MID
    VelkThreadPriorityHigh,   // LV_THREAD_PRIO_HIGH
    VelkThreadPriorityHighest, // LV_THREAD_PRIO_HIGHEST
};

// Adapts the core's thread signature to the engine's callback, which returns nothing; the exit
// code is therefore a constant 0.
static int32_t lv_os_velk_thread_body(void* context) {
    lv_thread_t* thread = (lv_thread_t*)context;
    thread->callback(thread->user_data);
    return 0;
}

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    velk_check(thread);
    velk_check(callback);
    velk_check((size_t)prio < sizeof(lv_prio_map) / sizeof(lv_prio_map[0]));
    // Both fields must be set before the start, since the new thread may read them at once.
    thread->callback = callback;
    thread->user_data = user_data;
    // The engine keeps the lv_thread_t for as long as the thread runs; the body reads it there.
    thread->velk_thread =
        velk_thread_alloc_ex(name, (uint32_t)stack_size, lv_os_velk_thread_body, thread);
    velk_thread_set_priority(thread->velk_thread, lv_prio_map[prio]);
    velk_thread_start(thread->velk_thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    LV_UNUSED(thread);
    // Deleting a thread is unsupported, so a call stops the system instead of reporting an error.
    velk_crash("VelkOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    velk_check(mutex);
    mutex->velk_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    velk_check(mutex);
    // Waits without a time limit, so LV_RESULT_INVALID means the core refused the lock, not that
    // time ran out.
    return velk_mutex_acquire(mutex->velk_mutex, VelkWaitForever) == VelkStatusOk ?
               LV_RESULT_OK :
               LV_RESULT_INVALID;
}

// Core mutexes cannot be taken in interrupt context.
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    velk_check(mutex);
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    velk_check(mutex);
    return velk_mutex_release(mutex->velk_mutex) == VelkStatusOk ? LV_RESULT_OK :
                                                                   LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    velk_check(mutex);
    velk_mutex_free(mutex->velk_mutex);
    // After this the mutex needs lv_mutex_init before it can be used again.
    mutex->velk_mutex = NULL;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    velk_check(sync);
    sync->sync_thread = NULL;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

// Consumes a signal that has already arrived, or registers the current thread and blocks. There is
// room for one thread id, so a second waiter would replace the first.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    velk_check(sync);
    bool pending;
    // Testing the pending mark and registering must be one step; a signal arriving between them
    // would find no waiter and leave this thread blocked.
    VELK_CRITICAL_ENTER();
    pending = sync->sync_pending;
    sync->sync_pending = false;
    if(!pending) sync->sync_thread = velk_thread_get_current_id();
    VELK_CRITICAL_EXIT();
    if(pending) return LV_RESULT_OK;
    uint32_t flags = velk_thread_flags_wait(LV_OS_VELK_SYNC_FLAG, VelkFlagWaitAny, VelkWaitForever);
    return (flags & VelkFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// Wakes the registered waiter, or leaves a mark for the next wait. The mark is a bool, so several
// signals without a waiter count as one.
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    velk_check(sync);
    void* waiter;
    VELK_CRITICAL_ENTER();
    waiter = sync->sync_thread;
    // Cleared along with the read, so that one wait is woken by one signal.
    sync->sync_thread = NULL;
    if(!waiter) sync->sync_pending = true;
    VELK_CRITICAL_EXIT();
    if(waiter) velk_thread_flags_set(waiter, LV_OS_VELK_SYNC_FLAG);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    LV_UNUSED(sync);
    // A sync holds just a thread id and a bool, so there is nothing to release.
    return LV_RESULT_OK;
}
