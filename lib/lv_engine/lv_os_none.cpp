// Operating-system layer for a single thread: locks do nothing, threads cannot be made.
#include <lib/lv_engine/lv_os.h>

// Answers the engine's thread, mutex and sync calls without any concurrency. Creating or deleting
// a thread reports LV_RESULT_INVALID, while mutex calls report success and exclude nobody. The
// sync calls share one flag that passes from signal to wait, so the signal has to come first.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    LV_UNUSED(thread);
    LV_UNUSED(name);
    LV_UNUSED(prio);
    LV_UNUSED(callback);
    LV_UNUSED(stack_size);
    LV_UNUSED(user_data);
    return LV_RESULT_INVALID;
}
lv_result_t lv_thread_delete(lv_thread_t* thread) {
    LV_UNUSED(thread);
    return LV_RESULT_INVALID;
}
lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->velk_mutex = NULL;
    return LV_RESULT_OK;
}
// No lock state is tracked, so locking twice in a row succeeds as well.
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    LV_UNUSED(mutex);
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    LV_UNUSED(mutex);
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    LV_UNUSED(mutex);
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    LV_UNUSED(mutex);
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->sync_thread = NULL;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    // One thread only: a wait without an earlier signal would never end.
    if(!sync->sync_pending) return LV_RESULT_INVALID;
    // Consumes the signal: a second wait needs a new one.
    sync->sync_pending = false;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    // A flag, not a counter: two signals before a wait let only one wait succeed.
    sync->sync_pending = true;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    LV_UNUSED(sync);
    return LV_RESULT_OK;
}
