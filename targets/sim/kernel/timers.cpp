// Software timers, run by the timer task "TimersSrv": commands reach it through its queue, and
// it calls the callbacks of expired timers in expiry order, then the functions pended to it.
#include "kernel/kernel_i.h"

#include <cstdio>

namespace kern {

namespace {

// Sits behind the caller's KernStaticTimer: kern_timer_create_static allocates it, and the Delete
// command frees it on the timer task.
struct TimerImpl {
    char name[24] = {};
    uint32_t period = 0;
    bool auto_reload = false;
    void* id = nullptr;
    KernTimerFn callback = nullptr;
    KernStaticTimer* handle = nullptr;
    bool active = false;
    // Absolute tick and sort key of g_active_timers: after a change the timer must go through
    // timer_insert again.
    uint64_t expiry_tick = 0;
};

enum class TimerCmd : uint8_t { Start, Stop, ChangePeriod, Delete, Pend };
struct TimerMessage {
    TimerCmd cmd;
    TimerImpl* timer;
    uint64_t tick;
    uint32_t value;
    KernPendedFn fn;
    void* arg1;
};

KernStaticQueue g_timer_queue_storage;
KernQueue g_timer_queue = nullptr;
std::vector<TimerImpl*> g_active_timers; // by expiry tick, first come among equals

void timer_insert(TimerImpl* t) {
    // Erasing by pointer first makes this a move as well, so a running timer that is started again
    // is not listed twice.
    auto it = std::find(g_active_timers.begin(), g_active_timers.end(), t);
    if(it != g_active_timers.end()) g_active_timers.erase(it);
    auto pos = std::find_if(g_active_timers.begin(), g_active_timers.end(),
                            [&](TimerImpl* o) { return o->expiry_tick > t->expiry_tick; });
    g_active_timers.insert(pos, t);
    t->active = true;
}

void timer_remove(TimerImpl* t) {
    auto it = std::find(g_active_timers.begin(), g_active_timers.end(), t);
    if(it != g_active_timers.end()) g_active_timers.erase(it);
    t->active = false;
}

int timer_command(TimerMessage msg, uint32_t timeout, bool from_isr, int* woken) {
    if(!g_timer_queue) return 0;
    // Stamped by the sender, so time spent in the queue does not delay expiry: period 100 sent at
    // tick 50 expires at 150 even if the command runs at 60.
    msg.tick = now_tick();
    if(from_isr) return kern_queue_send_from_isr(g_timer_queue, &msg, woken);
    // Without a running scheduler the call must not block, so a full queue fails at once.
    if(g_sched != KernSchedulerRunning) timeout = 0;
    return kern_queue_send(g_timer_queue, &msg, timeout);
}

// Calls the callbacks of the timers that have expired, in expiry order; an auto-reload timer
// keeps its phase.
void run_expired() {
    for(;;) {
        TimerImpl* t = nullptr;
        {
            Lock lk(g_lock);
            if(!g_active_timers.empty() && g_active_timers.front()->expiry_tick <= now_tick()) {
                t = g_active_timers.front();
                timer_remove(t);
                if(t->auto_reload) {
                    // Steps from the old expiry, not from now. With period 10, expiry 100 and a
                    // late run at tick 125, the callback runs for 100, 110 and 120, and 130 stays
                    // listed.
                    t->expiry_tick += t->period;
                    timer_insert(t);
                }
            }
        }
        if(!t) break;
        // Called without g_lock, so a callback may use functions that take it, such as
        // kern_timer_is_active. The pointer is still valid here because timers are deleted only on
        // this task, in run_command.
        t->callback(t->handle);
    }
}

// A restart counts from the tick at which the command was sent.
void run_command(const TimerMessage& msg) {
    switch(msg.cmd) {
    case TimerCmd::Start: {
        Lock lk(g_lock);
        msg.timer->expiry_tick = msg.tick + msg.timer->period;
        timer_insert(msg.timer);
        break;
    }
    case TimerCmd::ChangePeriod: {
        Lock lk(g_lock);
        msg.timer->period = msg.value;
        msg.timer->expiry_tick = msg.tick + msg.value;
        // Inserts whether or not the timer was active, so changing the period also starts a
        // stopped timer.
        timer_insert(msg.timer);
        break;
    }
    case TimerCmd::Stop: {
        Lock lk(g_lock);
        timer_remove(msg.timer);
        break;
    }
    case TimerCmd::Delete: {
        Lock lk(g_lock);
        timer_remove(msg.timer);
        delete msg.timer;
        break;
    }
    // Runs without g_lock, unlike the cases above.
    case TimerCmd::Pend: msg.fn(msg.arg1, msg.value); break;
    }
}

} // namespace

void timer_service_create_queue() {
    static uint8_t queue_buffer[KERN_TIMER_QUEUE_LENGTH * sizeof(TimerMessage)];
    g_timer_queue = kern_queue_create_static(&g_timer_queue_storage, KERN_TIMER_QUEUE_LENGTH,
                                             sizeof(TimerMessage), queue_buffer);
}

void timer_service_main(void*) {
    for(;;) {
        uint32_t wait = KERN_WAIT_FOREVER;
        {
            Lock lk(g_lock);
            if(!g_active_timers.empty()) {
                uint64_t exp = g_active_timers.front()->expiry_tick, now = now_tick();
                // Expiry 150 at tick 120 gives a wait of 30; a due timer gives 0. The cap fits the
                // difference into 32 bits, and when a capped wait ends early the loop computes the
                // rest.
                wait = exp > now ? uint32_t(std::min<uint64_t>(exp - now, 0xFFFFFFFEu)) : 0;
            }
        }
        TimerMessage msg;
        bool got = wait != 0 && kern_queue_receive(g_timer_queue, &msg, wait);
        // Expired timers first, then every command that is queued.
        run_expired();
        // Nothing came in time, or the receive was skipped for a due timer: polls once, and with
        // an empty queue goes back to work out a new wait.
        if(!got) {
            if(!kern_queue_receive(g_timer_queue, &msg, 0)) continue;
        }
        do {
            run_command(msg);
        } while(kern_queue_receive(g_timer_queue, &msg, 0));
    }
}

} // namespace kern

using namespace kern;

extern "C" {

KernTimer kern_timer_create_static(KernStaticTimer* storage, const char* name, uint32_t period,
                                   int auto_reload, void* id, KernTimerFn callback) {
    // A zero period would keep an auto-reload timer due for ever and trap run_expired in its loop.
    KASSERT(storage && callback && period > 0);
    auto* t = new TimerImpl();
    std::snprintf(t->name, sizeof(t->name), "%s", name ? name : "");
    t->period = period;
    t->auto_reload = auto_reload != 0;
    t->id = id;
    t->callback = callback;
    t->handle = storage;
    // The handle is the storage itself, so the storage must outlive the timer.
    impl_slot<TimerImpl>(storage) = t;
    return storage;
}

// Success means that the command was queued; the timer becomes active only when the timer task
// handles it.
int kern_timer_start(KernTimer timer, uint32_t timeout) {
    return timer_command({TimerCmd::Start, impl<TimerImpl>(timer), 0, 0, nullptr, nullptr}, timeout,
                         false, nullptr);
}

int kern_timer_stop(KernTimer timer, uint32_t timeout) {
    return timer_command({TimerCmd::Stop, impl<TimerImpl>(timer), 0, 0, nullptr, nullptr}, timeout,
                         false, nullptr);
}

int kern_timer_change_period(KernTimer timer, uint32_t period, uint32_t timeout) {
    KASSERT(period > 0);
    return timer_command({TimerCmd::ChangePeriod, impl<TimerImpl>(timer), 0, period, nullptr, nullptr},
                         timeout, false, nullptr);
}

int kern_timer_delete(KernTimer timer, uint32_t timeout) {
    TimerImpl* t = impl<TimerImpl>(timer);
    int ok = timer_command({TimerCmd::Delete, t, 0, 0, nullptr, nullptr}, timeout, false, nullptr);
    // Cleared only once the command is queued: after a failed send the handle still works.
    if(ok) impl_slot<TimerImpl>(timer) = nullptr;
    return ok;
}

int kern_timer_is_active(KernTimer timer) {
    Lock lk(g_lock);
    return impl<TimerImpl>(timer)->active;
}

// Needs no lock, as the id is set only at creation.
void* kern_timer_get_id(KernTimer timer) { return impl<TimerImpl>(timer)->id; }

int kern_timer_pend_function_call(KernPendedFn fn, void* arg1, uint32_t arg2, uint32_t timeout) {
    return timer_command({TimerCmd::Pend, nullptr, 0, arg2, fn, arg1}, timeout, false, nullptr);
}

int kern_timer_pend_function_call_from_isr(KernPendedFn fn, void* arg1, uint32_t arg2, int* woken) {
    return timer_command({TimerCmd::Pend, nullptr, 0, arg2, fn, arg1}, 0, true, woken);
}

} // extern "C"
