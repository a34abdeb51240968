// Tasks: creation and deletion, suspension, priorities (with the priority a mutex holder inherits
// from its waiters), yielding and delays, stack watermarks, thread-local slots, indexed
// notifications, and the description of every task that the hang report prints.
#include "kernel/kernel_i.h"

#include <cstdio>
#include <cstring>

namespace kern {

namespace {

// The priority a task runs at: its base, or the highest of the first waiters of the mutexes it holds.
uint32_t inherited_priority(const Tcb* t) {
    uint32_t p = t->base_priority;
    for(MutexImpl* m : t->held)
        if(!m->takers.tasks.empty()) p = std::max(p, m->takers.tasks.front()->priority);
    return p;
}

// Gives a task its effective priority `p`: a ready task goes to the back of its new ready list,
// a blocked one takes its new place in the list it waits on.
void set_effective_priority(Tcb* t, uint32_t p) {
    if(t->state == KernTaskReady) {
        remove_ready(t);
        t->priority = p;
        make_ready(t);
    } else {
        t->priority = p;
        if(t->waiting_on) t->waiting_on->resort(t);
    }
}

// Takes a task that is not running off its ready list, the list it waits on and the time-out heap.
void take_off_lists(Tcb* t) {
    remove_ready(t);
    if(t->waiting_on) t->waiting_on->remove(t);
    t->waiting_on = nullptr;
    clear_timeout(t);
}

int notify_locked(Tcb* t, uint32_t index, uint32_t bits) {
    KASSERT(t && index < KERN_NOTIFY_WORDS);
    t->notify_value[index] |= bits;
    t->notify_pending[index] = true;
    if(t->state == KernTaskBlocked && t->notify_waiting == int(index)) unblock(t, Wake::Signal);
    return 1;
}

const char* state_name(KernTaskState s) {
    switch(s) {
    case KernTaskReady: return "ready";
    case KernTaskRunning: return "running";
    case KernTaskBlocked: return "blocked";
    case KernTaskSuspended: return "suspended";
    default: return "deleted";
    }
}

} // namespace

void update_inherited(Tcb* t) {
    uint32_t p = inherited_priority(t);
    if(p == t->priority) return;
    set_effective_priority(t, p);
}

void describe_tasks(void (*line)(const char* text, void* ctx), void* ctx) {
    for(Tcb* t : g_tasks) {
        char text[160];
        int n = std::snprintf(text, sizeof(text), "%-20s prio %2u  %-9s", t->name, t->priority, state_name(t->state));
        size_t at = n > 0 ? std::min(size_t(n), sizeof(text) - 1) : 0;
        if(t->state == KernTaskBlocked) {
            if(t->notify_waiting >= 0)
                std::snprintf(text + at, sizeof(text) - at, "  waits on notification %d", t->notify_waiting);
            else if(t->waiting_what)
                std::snprintf(text + at, sizeof(text) - at, "  waits on %s %p", t->waiting_what, t->waiting_object);
            else
                std::snprintf(text + at, sizeof(text) - at, "  delayed");
        }
        for(size_t end = std::strlen(text); end > 0 && text[end - 1] == ' '; end--) text[end - 1] = 0;
        line(text, ctx);
    }
}

} // namespace kern

using namespace kern;

extern "C" {

KernTask kern_task_create_static(KernTaskFn fn, const char* name, uint32_t stack_words, void* arg,
                                 uint32_t priority, void* stack_buffer, KernStaticTask* storage) {
    (void)stack_buffer;
    Lock lk(g_lock);
    note_stack();
    Tcb* t = create_task(fn, name, stack_words, arg, priority, storage);
    if(!g_isr_nesting) reschedule(lk);
    return handle_of(t);
}

void kern_task_delete(KernTask task) {
    Lock lk(g_lock);
    Tcb* t = tcb_of(task);
    KASSERT(t && t != g_current);
    take_off_lists(t);
    for(MutexImpl* m : t->held) m->holder = nullptr;
    t->held.clear();
    t->state = KernTaskDeleted;
    g_tasks.erase(std::find(g_tasks.begin(), g_tasks.end(), t));
    impl_slot<Tcb>(t->storage) = nullptr;
    // Not running, so its fiber sits switched out: its stack can go at once.
    fiber_destroy(&t->fiber);
    delete t;
}

void kern_task_suspend(KernTask task) {
    Lock lk(g_lock);
    Tcb* t = task ? tcb_of(task) : g_current;
    KASSERT(t != nullptr);
    if(t == g_current) {
        KASSERT(!g_isr_nesting && g_sched == KernSchedulerRunning);
        t->state = KernTaskSuspended;
        switch_to(highest_ready(), lk);
        return;
    }
    take_off_lists(t);
    t->state = KernTaskSuspended;
}

void kern_task_resume(KernTask task) {
    Lock lk(g_lock);
    Tcb* t = tcb_of(task);
    if(!t || t->state != KernTaskSuspended) return;
    make_ready(t);
    reschedule(lk);
}

KernTask kern_task_current(void) { return handle_of(g_current); }

const char* kern_task_name(KernTask task) {
    Tcb* t = task ? tcb_of(task) : g_current;
    return t ? t->name : nullptr;
}

KernTaskState kern_task_state(KernTask task) {
    Tcb* t = tcb_of(task);
    return t ? t->state : KernTaskDeleted;
}

void kern_task_set_priority(KernTask task, uint32_t priority) {
    Lock lk(g_lock);
    KASSERT(priority < KERN_MAX_PRIORITIES);
    Tcb* t = task ? tcb_of(task) : g_current;
    KASSERT(t != nullptr);
    t->base_priority = priority;
    // Placed again even when its priority stays: a ready task goes behind its equals.
    set_effective_priority(t, inherited_priority(t));
    if(t == g_current && g_sched == KernSchedulerRunning && !t->critical_nesting && !g_isr_nesting) {
        // Lowering the caller's priority lets an equal or higher ready task run at once.
        Tcb* next = highest_ready();
        if(next && next->priority > t->priority) {
            make_ready(t, true);
            switch_to(next, lk);
        }
        return;
    }
    reschedule(lk);
}

uint32_t kern_task_priority(KernTask task) {
    Tcb* t = task ? tcb_of(task) : g_current;
    return t ? t->priority : 0;
}

void kern_task_yield(void) {
    Lock lk(g_lock);
    note_stack();
    Tcb* self = g_current;
    KASSERT(self && !g_isr_nesting);
    if(g_sched != KernSchedulerRunning || self->critical_nesting) return;
    if(g_ready[self->priority].empty()) {
        reschedule(lk);
        return;
    }
    make_ready(self);
    switch_to(highest_ready(), lk);
}

void kern_task_delay(uint32_t ticks) {
    Lock lk(g_lock);
    note_stack();
    if(ticks == 0) {
        lk.unlock();
        kern_task_yield();
        return;
    }
    block_current(lk, nullptr, deadline_after(ticks), nullptr, nullptr);
}

size_t kern_task_stack_watermark(KernTask task) {
    Lock lk(g_lock);
    note_stack();
    Tcb* t = task ? tcb_of(task) : g_current;
    if(!t) return 0;
    return kHostStackSize > t->max_stack_used ? kHostStackSize - t->max_stack_used : 0;
}

void kern_task_set_tls(KernTask task, uint32_t slot, void* value) {
    Tcb* t = task ? tcb_of(task) : g_current;
    KASSERT(t && slot < KERN_TLS_SLOTS);
    t->tls[slot] = value;
}

void* kern_task_get_tls(KernTask task, uint32_t slot) {
    Tcb* t = task ? tcb_of(task) : g_current;
    KASSERT(slot < KERN_TLS_SLOTS);
    return t ? t->tls[slot] : nullptr;
}

void kern_task_for_each(void (*fn)(KernTask, void*), void* ctx) {
    std::vector<Tcb*> tasks;
    {
        Lock lk(g_lock);
        tasks = g_tasks;
    }
    for(Tcb* t : tasks) fn(handle_of(t), ctx);
}

int kern_task_notify(KernTask task, uint32_t index, uint32_t bits) {
    Lock lk(g_lock);
    notify_locked(tcb_of(task), index, bits);
    reschedule(lk);
    return 1;
}

int kern_task_notify_from_isr(KernTask task, uint32_t index, uint32_t bits, int* woken) {
    Lock lk(g_lock);
    Tcb* t = tcb_of(task);
    bool was_blocked = t && t->state == KernTaskBlocked && t->notify_waiting == int(index);
    notify_locked(t, index, bits);
    isr_note_woken(was_blocked ? t : nullptr, woken);
    return 1;
}

int kern_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                          uint32_t* value, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    Tcb* self = g_current;
    KASSERT(self && index < KERN_NOTIFY_WORDS && !g_isr_nesting);
    if(!self->notify_pending[index]) {
        self->notify_value[index] &= ~clear_on_entry;
        if(timeout != 0) {
            self->notify_waiting = int(index);
            block_current(lk, nullptr, deadline_after(timeout), "notification", nullptr);
            self->notify_waiting = -1;
        }
    }
    if(value) *value = self->notify_value[index];
    if(!self->notify_pending[index]) return 0;
    self->notify_value[index] &= ~clear_on_exit;
    self->notify_pending[index] = false;
    return 1;
}

uint32_t kern_task_notify_value(KernTask task, uint32_t index) {
    Tcb* t = task ? tcb_of(task) : g_current;
    KASSERT(t && index < KERN_NOTIFY_WORDS);
    return t->notify_value[index];
}

void kern_describe_tasks(void (*line)(const char* text, void* ctx), void* ctx) {
    Lock lk(g_lock);
    describe_tasks(line, ctx);
}

} // extern "C"
