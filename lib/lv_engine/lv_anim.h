// Animations: a value moved from start to end along a path over a duration, with delay,
// playback and repetition, advanced by one engine timer.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// A repeat count with this value is not counted down, so the animation runs until it is deleted.
#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
// Result of lv_anim_get_playtime for endless animations.
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFu
// Path progress at the end of a run. A power of two, and fine enough for the integer arithmetic of
// the paths.
#define LV_ANIM_RESOLUTION 1024

// Returns the finished value between the ends, not a progress; the animation is read-only here.
typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
// Besides receiving values, this pointer is part of the key by which lv_anim_delete and
// lv_anim_get find an animation.
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
// Gets the animation itself, so it can reach user_data; it runs after exec_cb when both are set.
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t* a);
// Reports the present value when the animation starts; both ends are shifted so that the run
// begins there.
typedef int32_t (*lv_anim_get_value_cb_t)(lv_anim_t* a);

// Serves as the description a caller fills through the setters and as the running copy that
// lv_anim_start links into the list. The last fields are run state that the start resets.
struct _lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_deleted_cb_t deleted_cb;
    lv_anim_get_value_cb_t get_value_cb;
    void* user_data;
    lv_anim_path_cb_t path_cb;
    // Exchanged with end_value while a playback runs, so callbacks see the ends reversed then.
    int32_t start_value;
    // Last value handed to the callbacks; INT32_MIN means none yet.
    int32_t current_value;
    int32_t end_value;
    uint32_t duration;
    int32_t act_time; // negative while the delay runs
    uint32_t playback_delay;
    // Zero means no playback. During a playback it holds the forward duration.
    uint32_t playback_duration;
    uint32_t repeat_delay;
    // Repetitions left, including the current one.
    uint32_t repeat_cnt;
    // Applies the first value at once in lv_anim_start, even while a delay still runs.
    bool early_apply;
    bool playback_now;
    bool start_cb_called;
    bool deleted; // removed from the running list, freed after the timer's walk
    // Tick of the last advance, from which the next elapsed time is measured.
    uint32_t last_timer_run;
    lv_anim_t* next;
};

void lv_anim_init(lv_anim_t* a);
static inline void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
static inline void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
static inline void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t cb) { a->custom_exec_cb = cb; }
static inline void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = duration; }
// Same effect as lv_anim_set_duration.
static inline void lv_anim_set_time(lv_anim_t* a, uint32_t duration) { a->duration = duration; }
// The delay has no field of its own: it is stored as negative time that counts up to zero, so 200
// ms becomes act_time -200.
static inline void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -(int32_t)delay; }
static inline void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    // Forgets the last applied value, so the next one counts as changed.
    a->current_value = INT32_MIN;
    a->end_value = end;
}
static inline void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb; }
static inline void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t cb) { a->start_cb = cb; }
static inline void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t cb) { a->completed_cb = cb; }
// Writes the same field as lv_anim_set_completed_cb, so the later of the two calls wins.
static inline void lv_anim_set_ready_cb(lv_anim_t* a, lv_anim_completed_cb_t cb) { a->completed_cb = cb; }
static inline void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t cb) { a->deleted_cb = cb; }
static inline void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t cb) { a->get_value_cb = cb; }
static inline void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t d) { a->playback_duration = d; }
static inline void lv_anim_set_playback_time(lv_anim_t* a, uint32_t d) { a->playback_duration = d; }
static inline void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t d) { a->playback_delay = d; }
static inline void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) { a->repeat_cnt = cnt; }
static inline void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t d) { a->repeat_delay = d; }
static inline void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en; }
static inline void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }
static inline void* lv_anim_get_user_data(const lv_anim_t* a) { return a->user_data; }
// On a running animation this is the part of the current delay still to come, and 0 once it has
// begun.
static inline uint32_t lv_anim_get_delay(const lv_anim_t* a) {
    return a->act_time < 0 ? (uint32_t)(-a->act_time) : 0;
}
// Starts a copy of `a`; an animation of the same variable and callback is replaced.
lv_anim_t* lv_anim_start(const lv_anim_t* a);
// Deletes the animations of `var` (and `exec_cb`, when not NULL); true if any was deleted.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint16_t lv_anim_count_running(void);
// Gives a duration for lv_anim_set_duration from a speed, so that longer distances take longer.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end);
uint32_t lv_anim_get_playtime(const lv_anim_t* a);

int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_overshoot(const lv_anim_t* a);
int32_t lv_anim_path_bounce(const lv_anim_t* a);
int32_t lv_anim_path_step(const lv_anim_t* a);

// Engine internals: the timer that advances every animation.
void lv_anim_core_init(void);
void lv_anim_core_deinit(void);

#ifdef __cplusplus
}
#endif
