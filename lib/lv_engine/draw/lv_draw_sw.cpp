/*
 * Hands a drawing job to one worker thread and waits for it to finish, or runs it directly in the
 * caller when there is no worker.
 */
#include <lib/lv_engine/draw/lv_draw_sw.h>

#include <lib/lv_engine/lv_os.h>

// One job at a time: the refresh that posts it holds the engine lock and waits for its end.
static struct {
    bool started;
    bool threaded;
    lv_thread_t thread;
    lv_thread_sync_t job_ready;
    lv_thread_sync_t job_done;
    lv_draw_sw_job_cb_t job;
    void* context;
} lv_draw_sw;

static void lv_draw_sw_thread_body(void* user_data) {
    LV_UNUSED(user_data);
    for(;;) {
        // A failed wait loops back, so the job slot is read only after a successful one.
        if(lv_thread_sync_wait(&lv_draw_sw.job_ready) != LV_RESULT_OK) continue;
        lv_draw_sw.job(lv_draw_sw.context);
        lv_thread_sync_signal(&lv_draw_sw.job_done);
    }
}

void lv_draw_sw_init(void) {
    if(lv_draw_sw.started) return;
    lv_draw_sw.started = true;
    // Both syncs come before the thread, whose body waits on job_ready at once.
    lv_thread_sync_init(&lv_draw_sw.job_ready);
    lv_thread_sync_init(&lv_draw_sw.job_done);
    lv_draw_sw.threaded = lv_thread_init(&lv_draw_sw.thread, LV_DRAW_SW_THREAD_NAME, LV_THREAD_PRIO_HIGH,
                                         lv_draw_sw_thread_body, LV_DRAW_SW_THREAD_STACK,
                                         NULL) == LV_RESULT_OK;
}

// A job must not call this itself when threaded: the worker would wait for its own signal.
void lv_draw_sw_run(lv_draw_sw_job_cb_t job, void* context) {
    // Also taken before init, as static storage starts out false.
    if(!lv_draw_sw.threaded) {
        job(context);
        return;
    }
    lv_draw_sw.job = job;
    lv_draw_sw.context = context;
    lv_thread_sync_signal(&lv_draw_sw.job_ready);
    lv_thread_sync_wait(&lv_draw_sw.job_done);
}

bool lv_draw_sw_is_threaded(void) { return lv_draw_sw.threaded; }
