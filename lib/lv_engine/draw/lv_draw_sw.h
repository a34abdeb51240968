// The software renderer's drawing thread "swdraw": a display's refresh hands the drawing of its
// invalidated area to this thread and waits until it is done. Without an operating-system layer
// that can make threads (single-threaded hosts), the drawing runs on the caller's thread.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LV_DRAW_SW_THREAD_NAME "swdraw"
#define LV_DRAW_SW_THREAD_STACK 4096u

typedef void (*lv_draw_sw_job_cb_t)(void* context);

// Starts the thread once per run (called by lv_init; later calls keep the running thread).
void lv_draw_sw_init(void);
// Runs `job` on the drawing thread and returns when it has finished.
void lv_draw_sw_run(lv_draw_sw_job_cb_t job, void* context);
// True when drawing happens on the thread of its own.
bool lv_draw_sw_is_threaded(void);

#ifdef __cplusplus
}
#endif
