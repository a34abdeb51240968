/*
 * Runs value animations from a linked list of heap copies. lv_anim_start appends a copy of the
 * caller's description; the timer callback then measures the time passed for each entry, and
 * lv_anim_step turns it into a value through the path function and hands changed values to the
 * callbacks. Deletion first only marks an entry, and a sweep unlinks and frees it. While the timer
 * walks the list the sweep is held back, because callbacks may delete or start animations in the
 * middle of the walk. lv_anim_core_init has to run first, as it empties the list and creates the
 * timer.
 */
#include <lib/lv_engine/lv_anim.h>

#include <lib/lv_engine/lv_mem.h>
#include <lib/lv_engine/lv_tick.h>
#include <lib/lv_engine/lv_timer.h>
#include <string.h>

static lv_anim_t* lv_anim_list;
static lv_timer_t* lv_anim_timer;
// While true, lv_anim_delete leaves marked entries in the list, so the walk can still read their
// next pointer.
static bool lv_anim_walking;

// The defaults are 0 to 100 in 500 ms, linear, run once. Clearing the rest leaves all other
// callbacks NULL and the delay at zero.
void lv_anim_init(lv_anim_t* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = true;
}

// Progress 0..LV_ANIM_RESOLUTION of the current run.
static int32_t lv_anim_progress(const lv_anim_t* a) {
    // A zero duration counts as finished, which also keeps the division below from dividing by
    // zero.
    if(a->duration == 0) return LV_ANIM_RESOLUTION;
    // Time is negative during a delay; treating it as 0 lets an early apply produce the start
    // value.
    int64_t t = a->act_time < 0 ? 0 : a->act_time;
    if(t > (int64_t)a->duration) t = a->duration;
    // With 64-bit arithmetic the product cannot overflow on long runs. 125 of 500 ms gives 256.
    return (int32_t)(t * LV_ANIM_RESOLUTION / a->duration);
}

// Turns a path position into a value. The step may exceed LV_ANIM_RESOLUTION, as in the overshoot
// path: for 0 to 100, step 512 gives 50 and step 1126 gives 109.
static int32_t lv_anim_map(const lv_anim_t* a, int32_t step) {
    int64_t d = (int64_t)a->end_value - a->start_value;
    return (int32_t)(a->start_value + d * step / LV_ANIM_RESOLUTION);
}

int32_t lv_anim_path_linear(const lv_anim_t* a) { return lv_anim_map(a, lv_anim_progress(a)); }

int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    int64_t t = lv_anim_progress(a);
    // Squaring gives a slow start: half the time (512) reaches a quarter of the way (256).
    return lv_anim_map(a, (int32_t)(t * t / LV_ANIM_RESOLUTION));
}

int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    int64_t r = LV_ANIM_RESOLUTION - lv_anim_progress(a);
    // Mirror image of ease-in: half the time (512) is already three quarters of the way (768).
    return lv_anim_map(a, (int32_t)(LV_ANIM_RESOLUTION - r * r / LV_ANIM_RESOLUTION));
}

int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    int64_t t = lv_anim_progress(a);
    int64_t v;
    // Two parabolas that meet at the middle: 256 gives 128, and 512 gives 512 from the second
    // branch.
    if(t < LV_ANIM_RESOLUTION / 2)
        v = 2 * t * t / LV_ANIM_RESOLUTION;
    else {
        int64_t r = LV_ANIM_RESOLUTION - t;
        v = LV_ANIM_RESOLUTION - 2 * r * r / LV_ANIM_RESOLUTION;
    }
    return lv_anim_map(a, (int32_t)v);
}

int32_t lv_anim_path_overshoot(const lv_anim_t* a) {
    // Rises to 110 % at 80 % of the time, then settles.
    int64_t t = lv_anim_progress(a);
    int64_t v;
    // In whole steps the knee is 819 and the peak 1126; the second branch falls by 102 and lands
    // exactly on 1024 at the end.
    int64_t knee = LV_ANIM_RESOLUTION * 8 / 10;
    int64_t peak = LV_ANIM_RESOLUTION * 11 / 10;
    if(t < knee)
        v = t * peak / knee;
    else
        v = peak - (t - knee) * (peak - LV_ANIM_RESOLUTION) / (LV_ANIM_RESOLUTION - knee);
    return lv_anim_map(a, (int32_t)v);
}

int32_t lv_anim_path_bounce(const lv_anim_t* a) {
    // Reaches the end at 60 % of the time, bounces back by 10 % and lands again.
    int64_t t = lv_anim_progress(a);
    int64_t R = LV_ANIM_RESOLUTION;
    int64_t v;
    // The bounds are 614 and 819. The value drops from 1024 to 922 between them and climbs back to
    // 1024 at the end.
    if(t < R * 6 / 10)
        v = t * R / (R * 6 / 10);
    else if(t < R * 8 / 10)
        v = R - (t - R * 6 / 10) * (R / 10) / (R * 2 / 10);
    else
        v = R - R / 10 + (t - R * 8 / 10) * (R / 10) / (R * 2 / 10);
    return lv_anim_map(a, (int32_t)v);
}

int32_t lv_anim_path_step(const lv_anim_t* a) {
    // Holds the start value for the whole duration and jumps at its end.
    return lv_anim_progress(a) >= LV_ANIM_RESOLUTION ? a->end_value : a->start_value;
}

static void lv_anim_apply(lv_anim_t* a, int32_t v) {
    // Callbacks run just for a changed value. lv_anim_start presets INT32_MIN so that the first
    // value normally gets through.
    if(v == a->current_value) return;
    a->current_value = v;
    if(a->exec_cb) a->exec_cb(a->var, v);
    if(a->custom_exec_cb) a->custom_exec_cb(a, v);
}

static void lv_anim_mark_deleted(lv_anim_t* a) {
    if(a->deleted) return;
    // The flag is set before the callback, so a delete of the same animation from inside
    // deleted_cb does nothing and the callback runs once.
    a->deleted = true;
    if(a->deleted_cb) a->deleted_cb(a);
}

static void lv_anim_sweep(void) {
    // Walking by the address of the link lets the head be removed like any other entry.
    lv_anim_t** p = &lv_anim_list;
    while(*p) {
        lv_anim_t* a = *p;
        if(a->deleted) {
            *p = a->next;
            lv_free(a);
        } else
            p = &a->next;
    }
}

// Advances one animation by `elapsed` ms.
static void lv_anim_step(lv_anim_t* a, uint32_t elapsed) {
    int32_t prev = a->act_time;
    a->act_time += (int32_t)elapsed;
    // Detects the end of the initial delay. Repeat and playback delays make act_time negative
    // again, and start_cb_called stops a second start.
    if(prev < 0 && a->act_time >= 0 && !a->start_cb_called) {
        a->start_cb_called = true;
        if(a->get_value_cb) {
            // Moves both ends by the same amount, so the span is kept: 0 to 50 with a current
            // value of 30 becomes 30 to 80.
            int32_t shift = a->get_value_cb(a) - a->start_value;
            a->start_value += shift;
            a->end_value += shift;
        }
        if(a->start_cb) a->start_cb(a);
        // A callback may have deleted this animation; the entry still exists but must not be
        // advanced further.
        if(a->deleted) return;
    }
    if(a->act_time < 0) return;
    // Time beyond the end is dropped and not carried into the next run.
    if((uint32_t)a->act_time > a->duration) a->act_time = (int32_t)a->duration;
    int32_t v = a->path_cb ? a->path_cb(a) : lv_anim_path_linear(a);
    lv_anim_apply(a, v);
    if(a->deleted) return;
    if((uint32_t)a->act_time < a->duration) return;

    // A run ended: play back, repeat, or finish.
    if(a->playback_duration && !a->playback_now) {
        // Playback is the same run with ends and durations exchanged, so the path code needs no
        // notion of direction. The exchange is undone when the playback ends, ready for the next
        // repetition.
        a->playback_now = true;
        a->act_time = -(int32_t)a->playback_delay;
        int32_t t = a->start_value;
        a->start_value = a->end_value;
        a->end_value = t;
        uint32_t d = a->duration;
        a->duration = a->playback_duration;
        a->playback_duration = d;
        return;
    }
    if(a->playback_now) {
        a->playback_now = false;
        int32_t t = a->start_value;
        a->start_value = a->end_value;
        a->end_value = t;
        uint32_t d = a->duration;
        a->duration = a->playback_duration;
        a->playback_duration = d;
    }
    // Forward run and playback together count as one repetition. A count of 0 is not decremented
    // and ends like a count of 1.
    if(a->repeat_cnt != LV_ANIM_REPEAT_INFINITE && a->repeat_cnt > 0) a->repeat_cnt--;
    if(a->repeat_cnt == 0) {
        // Runs before the entry is marked, so completed_cb still sees a live animation and may
        // start a replacement for it.
        if(a->completed_cb) a->completed_cb(a);
        lv_anim_mark_deleted(a);
        return;
    }
    a->act_time = -(int32_t)a->repeat_delay;
}

static void lv_anim_timer_cb(lv_timer_t* timer) {
    LV_UNUSED(timer);
    uint32_t now = lv_tick_get();
    lv_anim_walking = true;
    for(lv_anim_t* a = lv_anim_list; a; a = a->next) {
        if(a->deleted) continue;
        // Unsigned subtraction stays right when the tick counter wraps round.
        uint32_t elapsed = now - a->last_timer_run;
        a->last_timer_run = now;
        lv_anim_step(a, elapsed);
    }
    lv_anim_walking = false;
    // The flag has to be cleared and the walk finished before entries marked by callbacks can be
    // freed.
    lv_anim_sweep();
}

void lv_anim_core_init(void) {
    lv_anim_list = NULL;
    lv_anim_timer = lv_timer_create(lv_anim_timer_cb, LV_DEF_REFR_PERIOD, NULL);
}

// Deletes what still runs, including the calls to deleted_cb, and drops the timer pointer so that
// a later start has nothing to resume.
void lv_anim_core_deinit(void) {
    lv_anim_delete_all();
    lv_anim_timer = NULL;
}

// Copies the description, so the caller's struct may be a local. The returned pointer belongs to
// the list and is valid until the animation completes or is deleted.
lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    lv_anim_delete(a->var, a->exec_cb);
    lv_anim_t* n = (lv_anim_t*)lv_malloc(sizeof(lv_anim_t));
    *n = *a;
    // Run state is reset because the description may itself have been used before; act_time is
    // kept, since it carries the delay.
    n->next = NULL;
    n->deleted = false;
    n->playback_now = false;
    n->start_cb_called = false;
    n->current_value = INT32_MIN;
    n->last_timer_run = lv_tick_get();
    lv_anim_t** p = &lv_anim_list;
    while(*p) p = &(*p)->next;
    *p = n;
    // Without a delay the start happens here, as lv_anim_step reacts only to act_time rising from
    // below zero.
    if(n->act_time >= 0) {
        n->start_cb_called = true;
        if(n->get_value_cb) {
            int32_t shift = n->get_value_cb(n) - n->start_value;
            n->start_value += shift;
            n->end_value += shift;
        }
        if(n->start_cb) n->start_cb(n);
    }
    if(n->early_apply && !n->deleted) {
        int32_t v = n->path_cb ? n->path_cb(n) : n->start_value;
        lv_anim_apply(n, v);
    }
    if(lv_anim_timer) lv_timer_resume(lv_anim_timer);
    return n;
}

// NULL acts as a wildcard for either argument. Outside the timer's walk the entries are freed
// before this returns.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool any = false;
    for(lv_anim_t* a = lv_anim_list; a; a = a->next) {
        if(a->deleted) continue;
        if((a->var == var || var == NULL) && (exec_cb == NULL || a->exec_cb == exec_cb)) {
            lv_anim_mark_deleted(a);
            any = true;
        }
    }
    if(!lv_anim_walking) lv_anim_sweep();
    return any;
}

void lv_anim_delete_all(void) { lv_anim_delete(NULL, NULL); }

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for(lv_anim_t* a = lv_anim_list; a; a = a->next) {
        // Unlike in lv_anim_delete, a NULL var matches only animations whose var is NULL.
        if(!a->deleted && a->var == var && (exec_cb == NULL || a->exec_cb == exec_cb)) return a;
    }
    return NULL;
}

uint16_t lv_anim_count_running(void) {
    uint16_t n = 0;
    for(lv_anim_t* a = lv_anim_list; a; a = a->next)
        if(!a->deleted) n++;
    return n;
}

// Speed is in units per second and the result in ms: 0 to 100 at speed 20 takes 5000. Speed 0
// counts as 1, and equal ends still give 1 ms.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end) {
    if(speed == 0) speed = 1;
    uint32_t d = (uint32_t)LV_ABS((int64_t)end - start);
    uint32_t t = (uint32_t)((uint64_t)d * 1000 / speed);
    return t ? t : 1;
}

uint32_t lv_anim_get_playtime(const lv_anim_t* a) {
    if(a->repeat_cnt == LV_ANIM_REPEAT_INFINITE) return LV_ANIM_PLAYTIME_INFINITE;
    uint32_t one = a->duration + a->playback_delay + a->playback_duration;
    // The last repetition has no delay after it, hence the subtraction: 500 ms, 300 ms playback,
    // 100 ms repeat delay and 3 repetitions give 900 * 3 - 100 = 2600.
    return (one + a->repeat_delay) * a->repeat_cnt - a->repeat_delay + lv_anim_get_delay(a);
}
