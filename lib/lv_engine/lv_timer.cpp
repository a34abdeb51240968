/*
 * Keeps a linked list of timers and runs the due ones from lv_timer_handler. The handler walks the
 * list under the engine lock, starts again when a timer was deleted or finished, and then reports
 * how long the caller may wait. A callback may delete timers, its own included, because the
 * deletion flag stops the walk from touching freed nodes.
 */
#include <lib/lv_engine/lv_timer.h>

#include <lib/lv_engine/lv_mem.h>
#include <lib/lv_engine/lv_os.h>
#include <lib/lv_engine/lv_tick.h>

static lv_timer_t* lv_timer_list;
static bool lv_timer_deleted; // set when a timer is deleted while the handler walks the list
static bool lv_timer_running;
static bool lv_timer_enabled = true;
static uint32_t lv_timer_periodic_last;
static uint32_t lv_timer_periodic_delay;

lv_timer_t* lv_timer_create_basic(void) { return lv_timer_create(NULL, 500, NULL); }

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    lv_timer_t* t = (lv_timer_t*)lv_malloc(sizeof(lv_timer_t));
    t->period = period;
    t->timer_cb = timer_xcb;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->auto_delete = true;
    // Counting starts now, so the first run comes one full period after creation.
    t->last_run = lv_tick_get();
    // Appended, so timers run in creation order.
    lv_timer_t** p = &lv_timer_list;
    while(*p) p = &(*p)->next;
    *p = t;
    return t;
}

void lv_timer_delete(lv_timer_t* timer) {
    // Walks the links rather than the nodes, so removing the head needs no special case; a timer
    // not in the list is ignored.
    for(lv_timer_t** p = &lv_timer_list; *p; p = &(*p)->next) {
        if(*p == timer) {
            *p = timer->next;
            lv_free(timer);
            lv_timer_deleted = true;
            return;
        }
    }
}

void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }
void lv_timer_resume(lv_timer_t* timer) { timer->paused = false; }
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) { timer->timer_cb = timer_cb; }
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }
// Puts the last run just over one period back: at tick 1000 with period 500 it becomes 499, so 501
// ms count as elapsed.
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period - 1; }
void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) {
    timer->repeat_count = repeat_count;
}
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) {
    timer->auto_delete = auto_delete;
}
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }
// Passing NULL yields the first timer, so a loop can start from NULL and end when NULL comes back.
lv_timer_t* lv_timer_get_next(lv_timer_t* timer) { return timer ? timer->next : lv_timer_list; }
void lv_timer_enable(bool enable) { lv_timer_enabled = enable; }

void lv_timer_core_deinit(void) {
    while(lv_timer_list) lv_timer_delete(lv_timer_list);
    lv_timer_periodic_last = 0;
    lv_timer_periodic_delay = 0;
}

// Runs the timer when due; true when the list may have changed under the walk.
static bool lv_timer_exec(lv_timer_t* t) {
    if(t->paused) return false;
    if(lv_tick_elaps(t->last_run) < t->period) return false;
    // Set before the callback, so a reset or ready call made inside it is not overwritten. Missed
    // periods are not made up.
    t->last_run = lv_tick_get();
    // Negative counts are left alone and so never reach 0.
    if(t->repeat_count > 0) t->repeat_count--;
    // Cleared here so that it reports only deletions made by this callback.
    lv_timer_deleted = false;
    if(t->timer_cb) t->timer_cb(t);
    // The callback may have freed t itself, so t must not be read past this point.
    if(lv_timer_deleted) return true;
    if(t->repeat_count == 0) {
        if(t->auto_delete)
            lv_timer_delete(t);
        else
            t->paused = true;
        return true;
    }
    return false;
}

uint32_t lv_timer_handler(void) {
    lv_lock();
    // A callback that calls the handler again gets 1 back at once instead of starting a nested
    // walk.
    if(lv_timer_running || !lv_timer_enabled) {
        lv_unlock();
        return 1;
    }
    lv_timer_running = true;
    // Start over whenever a callback created or deleted timers.
    bool restart;
    do {
        restart = false;
        // After a restart, timers that have just run are skipped until their period has passed
        // again.
        for(lv_timer_t* t = lv_timer_list; t; t = t->next) {
            if(lv_timer_exec(t)) {
                restart = true;
                break;
            }
        }
    } while(restart);
    uint32_t next = LV_NO_TIMER_READY;
    for(lv_timer_t* t = lv_timer_list; t; t = t->next) {
        if(t->paused) continue;
        uint32_t elapsed = lv_tick_elaps(t->last_run);
        // The comparison prevents an unsigned underflow for overdue timers; with period 500 and
        // 120 elapsed, 380 remain.
        uint32_t remaining = elapsed >= t->period ? 0 : t->period - elapsed;
        if(remaining < next) next = remaining;
    }
    lv_timer_running = false;
    lv_unlock();
    return next;
}

void lv_timer_periodic_handler(void) {
    // The delay starts at 0, so the first call always runs the handler.
    if(lv_tick_elaps(lv_timer_periodic_last) >= lv_timer_periodic_delay) {
        lv_timer_periodic_delay = lv_timer_handler();
        lv_timer_periodic_last = lv_tick_get();
    }
}
