// The loop's optional periodic tick: exactly one call per interval, overdue ticks delivered on
// consecutive passes.
#include <core/event_loop_i.h>

#include <core/check.h>
#include <core/kernel.h>

void velk_event_loop_tick_init(VelkEventLoop* loop) {
    // Restarts the interval when the loop starts running, so time spent before that does not count
    // as overdue ticks.
    if(loop->tick.callback) loop->tick.prev_time = velk_get_tick();
}

uint32_t velk_event_loop_get_tick_wait_time(const VelkEventLoop* loop) {
    if(!loop->tick.callback) return VelkWaitForever;
    uint32_t elapsed = velk_get_tick() - loop->tick.prev_time;
    return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void velk_event_loop_process_tick(VelkEventLoop* loop) {
    if(!loop->tick.callback) return;
    if(velk_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    // Advances by one interval and not to the current time. With interval 100, previous time 1000
    // and now 1250, two passes deliver the ticks for 1100 and 1200, and the next wait is 50. Doing
    // this before the call keeps a new start time that the callback sets through
    // velk_event_loop_tick_set.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

extern "C" void velk_event_loop_tick_set(VelkEventLoop* loop, uint32_t interval, VelkEventLoopTickCallback callback,
                                         void* context) {
    velk_check(loop);
    velk_check(loop->thread_id == velk_thread_get_current_id());
    velk_check(callback == NULL || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    if(callback) loop->tick.prev_time = velk_get_tick();
}
