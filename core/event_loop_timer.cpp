/*
 * Keeps a loop's timers in two lists: active ones ordered by time left, and those with a start,
 * stop or free request not yet applied. The public calls only record a request and wake the loop;
 * the owner thread applies the queued requests, then fires at most one expired timer per pass.
 * Because changes are deferred, a callback can stop, restart or free its own timer while it runs.
 */
#include <core/event_loop_i.h>

#include <core/check.h>
#include <core/critical.h>
#include <core/kernel.h>
#include <core/memmgr.h>

namespace {

uint32_t timer_remaining(const VelkEventLoopTimer* timer) {
    // Unsigned subtraction stays right when the tick counter wraps: from start 0xFFFFFFF0 to now
    // 0x10 gives 32 elapsed, so an interval of 100 has 68 left.
    uint32_t elapsed = velk_get_tick() - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

void timer_check_owner(const VelkEventLoopTimer* timer) {
    velk_check(timer);
    velk_check(timer->owner->thread_id == velk_thread_get_current_id());
}

void timer_list_remove(VelkEventLoop* loop, VelkEventLoopTimer* timer) {
    // The timer must be linked. One with no neighbours is taken for the sole entry, so removing an
    // unlinked timer would empty the list.
    if(timer->list_prev)
        timer->list_prev->list_next = timer->list_next;
    else
        loop->timer_list_head = timer->list_next;
    if(timer->list_next)
        timer->list_next->list_prev = timer->list_prev;
    else
        loop->timer_list_tail = timer->list_prev;
    timer->list_prev = timer->list_next = nullptr;
}

void timer_queue_remove(VelkEventLoop* loop, VelkEventLoopTimer* timer) {
    if(timer->queue_prev)
        timer->queue_prev->queue_next = timer->queue_next;
    else
        loop->timer_queue_head = timer->queue_next;
    if(timer->queue_next)
        timer->queue_next->queue_prev = timer->queue_prev;
    else
        loop->timer_queue_tail = timer->queue_prev;
    timer->queue_prev = timer->queue_next = nullptr;
    timer->queued = false;
}

void timer_queue_append(VelkEventLoop* loop, VelkEventLoopTimer* timer) {
    timer->queue_next = nullptr;
    timer->queue_prev = loop->timer_queue_tail;
    if(loop->timer_queue_tail)
        loop->timer_queue_tail->queue_next = timer;
    else
        loop->timer_queue_head = timer;
    loop->timer_queue_tail = timer;
    timer->queued = true;
}

// Inserts behind the last timer whose remaining time is not greater: equal deadlines keep their
// scheduling order.
void velk_event_loop_schedule_timer(VelkEventLoop* loop, VelkEventLoopTimer* timer) {
    VELK_CRITICAL_ENTER();
    // With 10, 20 and 30 left in the list, a new timer with 20 goes between 20 and 30. Time left
    // falls at the same rate for the listed timers, so the order holds without sorting again.
    uint32_t remaining = timer_remaining(timer);
    VelkEventLoopTimer* after = loop->timer_list_tail;
    while(after && timer_remaining(after) > remaining) after = after->list_prev;
    timer->list_prev = after;
    timer->list_next = after ? after->list_next : loop->timer_list_head;
    if(timer->list_next)
        timer->list_next->list_prev = timer;
    else
        loop->timer_list_tail = timer;
    if(after)
        after->list_next = timer;
    else
        loop->timer_list_head = timer;
    VELK_CRITICAL_EXIT();
}

void velk_event_loop_timer_enqueue_request(VelkEventLoopTimer* timer, VelkEventLoopTimerRequest request) {
    VelkEventLoop* loop = timer->owner;
    // A free request is final: replacing it would bring back a timer its user has given up.
    velk_check(timer->request != VelkEventLoopTimerRequestFree);
    // A timer holds one request at a time. A new one replaces the old and moves the timer to the
    // tail, so a start followed by a stop before the loop looks leaves only the stop.
    if(timer->queued) timer_queue_remove(loop, timer);
    timer->request = request;
    timer_queue_append(loop, timer);
    velk_event_loop_notify(loop, VelkEventLoopFlagTimer);
}

} // namespace

uint32_t velk_event_loop_get_timer_wait_time(const VelkEventLoop* loop) {
    if(!loop->timer_list_head) return VelkWaitForever;
    // The head has the least time left, so it alone sets the wait.
    return timer_remaining(loop->timer_list_head);
}

void velk_event_loop_process_timer_queue(VelkEventLoop* loop) {
    while(VelkEventLoopTimer* timer = loop->timer_queue_head) {
        timer_queue_remove(loop, timer);
        // An active timer is unlinked whatever the request is: a start then places it anew by its
        // new deadline, and a free leaves no link to released memory.
        if(timer->active) timer_list_remove(loop, timer);
        switch(timer->request) {
        case VelkEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            // Time counts from when the loop applies the request, not from the call that made it.
            timer->start_time = velk_get_tick();
            timer->request = VelkEventLoopTimerRequestNone;
            velk_event_loop_schedule_timer(loop, timer);
            break;
        case VelkEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = VelkEventLoopTimerRequestNone;
            break;
        case VelkEventLoopTimerRequestFree: velk_free(timer); break;
        default: velk_crash(NULL);
        }
    }
}

bool velk_event_loop_process_expired_timers(VelkEventLoop* loop) {
    VelkEventLoopTimer* timer = loop->timer_list_head;
    if(!timer) return false;
    if(timer_remaining(timer) != 0) return false;
    // A callback earlier in this pass may have asked for a stop or free after the queue was
    // handled. The timer must not fire then; the queued request is applied on a following pass.
    if(timer->request == VelkEventLoopTimerRequestStop || timer->request == VelkEventLoopTimerRequestFree)
        return false;
    timer_list_remove(loop, timer);
    if(timer->periodic) {
        uint32_t elapsed = velk_get_tick() - timer->start_time;
        // Skips missed periods but keeps the rhythm. With start 1000, interval 100 and now 1350,
        // the start moves to 1300, so this one call covers three periods and the next is due in
        // 50. The division needs a non-zero interval, which starting a periodic timer checks.
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        velk_event_loop_schedule_timer(loop, timer);
    } else {
        timer->active = false;
    }
    // Runs after the list and the active flag are settled, so a one-shot timer already reads as
    // not running inside its callback and can be started again there.
    timer->callback(timer->context);
    return true;
}

extern "C" {

VelkEventLoopTimer* velk_event_loop_timer_alloc(VelkEventLoop* loop, VelkEventLoopTimerCallback callback,
                                                VelkEventLoopTimerType type, void* context) {
    velk_check(loop && callback);
    velk_check(loop->thread_id == velk_thread_get_current_id());
    velk_check(type == VelkEventLoopTimerTypeOnce || type == VelkEventLoopTimerTypePeriodic);
    auto* timer = static_cast<VelkEventLoopTimer*>(velk_malloc(sizeof(VelkEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == VelkEventLoopTimerTypePeriodic;
    return timer;
}

void velk_event_loop_timer_free(VelkEventLoopTimer* timer) {
    timer_check_owner(timer);
    // The memory stays valid until the queue is handled, but further requests on this timer fail
    // the check.
    velk_event_loop_timer_enqueue_request(timer, VelkEventLoopTimerRequestFree);
}

void velk_event_loop_timer_start(VelkEventLoopTimer* timer, uint32_t interval) {
    timer_check_owner(timer);
    // A one-shot timer may use 0 and is then due as soon as its start has been applied.
    velk_check(!timer->periodic || interval > 0);
    timer->next_interval = interval;
    velk_event_loop_timer_enqueue_request(timer, VelkEventLoopTimerRequestStart);
}

void velk_event_loop_timer_restart(VelkEventLoopTimer* timer) {
    timer_check_owner(timer);
    // A periodic timer that never ran has no interval; at expiry it would divide by zero.
    velk_check(!timer->periodic || timer->interval > 0);
    // Reuses the interval that last took effect.
    timer->next_interval = timer->interval;
    velk_event_loop_timer_enqueue_request(timer, VelkEventLoopTimerRequestStart);
}

void velk_event_loop_timer_stop(VelkEventLoopTimer* timer) {
    timer_check_owner(timer);
    velk_event_loop_timer_enqueue_request(timer, VelkEventLoopTimerRequestStop);
}

uint32_t velk_event_loop_timer_get_remaining_time(const VelkEventLoopTimer* timer) {
    velk_check(timer);
    // Measured from the last applied start; a start that is still queued does not show yet.
    return timer_remaining(timer);
}

uint32_t velk_event_loop_timer_get_interval(const VelkEventLoopTimer* timer) {
    velk_check(timer);
    return timer->interval;
}

bool velk_event_loop_timer_is_running(const VelkEventLoopTimer* timer) {
    velk_check(timer);
    // Changes when the loop applies a request, so an idle timer still reads false directly after
    // velk_event_loop_timer_start.
    return timer->active;
}

} // extern "C"
