// Timers run by lv_timer_handler on the thread that holds the engine lock.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*lv_timer_cb_t)(lv_timer_t* timer);

struct _lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void* user_data;
    int32_t repeat_count; // -1: forever
    bool paused;
    bool auto_delete;
    lv_timer_t* next;
};

#define LV_NO_TIMER_READY 0xFFFFFFFFu

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
// Makes the timer run at the next call of the handler.
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_reset(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
static inline void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }
static inline bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }
lv_timer_t* lv_timer_get_next(lv_timer_t* timer);
// Runs every due timer (taking the engine lock); returns the time until the next one is due.
uint32_t lv_timer_handler(void);
// Calls lv_timer_handler only when the time it asked for at its previous run has passed.
void lv_timer_periodic_handler(void);
void lv_timer_enable(bool enable);
void lv_timer_core_deinit(void);

#ifdef __cplusplus
}
#endif
