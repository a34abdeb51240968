// The scheduler: one CPU, strict priorities. Ready lists, the switch between task fibers, blocking
// and waking, the idle task, starting, suspending and ending the system, and the kernel lock.
#include "kernel/kernel_i.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kern {

// Decides which task has the CPU and moves the host thread from fiber to fiber. A waiting task
// goes through block_current, which queues it, sets its deadline and switches to the highest ready
// task; unblock later records why the wait ended and makes it ready, and reschedule preempts the
// running task if it is outranked. Wakers therefore call unblock first and reschedule after it.
// The lock is a plain nesting count until make_shared turns it into a futex.
KernelLock g_lock;
Tcb* g_current = nullptr;
std::vector<Tcb*> g_tasks;
ReadyList g_ready[KERN_MAX_PRIORITIES];
uint32_t g_ready_mask = 0;
Tcb* g_idle = nullptr;
KernSchedulerState g_sched = KernSchedulerNotStarted;
bool g_yield_pending = false;
constinit thread_local Tcb* t_self = nullptr;
std::atomic<int> g_exit_request{0};
int g_hang_code = 5;

namespace {

uint32_t g_suspend_depth = 0;
Tcb* g_timer_task = nullptr;
std::vector<std::pair<void (*)(int, void*), void*>> g_exit_hooks;
std::atomic<bool> g_exiting{false};
// The host thread's own context, left when the scheduler starts and never resumed.
Fiber g_host_context;

// Only its address is used: it differs between live threads and is never 0, the value that means
// no owner.
thread_local char t_lock_token;

long futex(std::atomic<uint32_t>* addr, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, value, nullptr, nullptr, 0);
}

} // namespace

// ---- The kernel lock -------------------------------------------------------------------------

void KernelLock::make_shared() {
    if(shared_.load(std::memory_order_relaxed)) return;
    // depth_ is kept, so the unlocks still due balance as before. The flag is set last, or another
    // thread could find the word free while this one is inside.
    if(depth_ > 0) { // held now: the holder becomes the owner of the real lock
        word_.store(1, std::memory_order_relaxed);
        owner_.store(reinterpret_cast<uintptr_t>(&t_lock_token), std::memory_order_relaxed);
    }
    shared_.store(true, std::memory_order_release);
}

void KernelLock::lock_shared() {
    uintptr_t self = reinterpret_cast<uintptr_t>(&t_lock_token);
    // Only this thread stores its own token, so a match proves that it holds the lock. All tasks
    // share the token, being on one host thread.
    if(owner_.load(std::memory_order_relaxed) == self) {
        depth_++;
        return;
    }
    uint32_t c = 0;
    if(!word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) lock_contended();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

void KernelLock::unlock_shared() {
    // Cleared before the word is released; later, it could wipe out the next holder's token.
    owner_.store(0, std::memory_order_relaxed);
    if(word_.exchange(0, std::memory_order_release) == 2) futex(&word_, FUTEX_WAKE_PRIVATE, 1);
}

// Spins briefly, then sleeps. A sleeper takes the lock with the value 2, not 1, because others may
// still be asleep; at worst that costs one needless wake.
void KernelLock::lock_contended() {
    for(int i = 0; i < 200; i++) {
        uint32_t c = 0;
        if(word_.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
        __builtin_ia32_pause();
    }
    while(word_.exchange(2, std::memory_order_acquire) != 0) futex(&word_, FUTEX_WAIT_PRIVATE, 2);
}

// ---- Switching -------------------------------------------------------------------------------

void unblock(Tcb* t, Wake why) {
    // When a signal and a time-out both reach a task, the first one decides the wake reason and
    // the second is ignored.
    if(t->state != KernTaskBlocked) return;
    if(t->waiting_on) t->waiting_on->remove(t);
    t->waiting_on = nullptr;
    t->notify_waiting = -1;
    clear_timeout(t);
    t->wake = why;
    make_ready(t);
}

// The lock is let go for the switch: the task switched in takes it again where it left off.
void switch_to(Tcb* next, Lock& lk) {
    Tcb* self = g_current;
    // The running task is on no ready list, so a caller that wants to run again must put itself
    // back before switching.
    remove_ready(next);
    next->state = KernTaskRunning;
    if(next == self) return;
    g_current = next;
    lk.unlock();
    fiber_switch(self ? &self->fiber : &g_host_context, &next->fiber);
    // Reached when some later switch resumes this fiber; t_self still names another task until it
    // is set here.
    t_self = self;
    kern_app_task_switched_in(handle_of(self));
    lk.lock();
}

bool switch_allowed() { return !g_isr_nesting && g_sched == KernSchedulerRunning && !interrupts_held(); }

void reschedule(Lock& lk) {
    if(g_sched == KernSchedulerNotStarted) return;
    Tcb* next = highest_ready();
    if(!next || !g_current) return;
    // Equal priority does not preempt: a woken task of priority 5 waits while another 5 runs.
    if(next->priority <= g_current->priority) return;
    if(!switch_allowed()) {
        g_yield_pending = true;
        return;
    }
    g_yield_pending = false;
    Tcb* self = g_current;
    make_ready(self, true); // a preempted task keeps its place among equals
    switch_to(next, lk);
}

Wake block_current(Lock& lk, WaitList* list, uint64_t deadline, const char* what, const void* obj,
                   Tcb* inherit_to) {
    Tcb* self = g_current;
    KASSERT(self && !g_isr_nesting);
    KASSERT(g_sched == KernSchedulerRunning && !self->critical_nesting);
    self->state = KernTaskBlocked;
    self->wake = Wake::None;
    self->waiting_on = list;
    self->waiting_what = what;
    self->waiting_object = obj;
    if(list) list->insert(self);
    // Comes after the insert, so that the holder's new priority takes this waiter into account.
    if(inherit_to) update_inherited(inherit_to);
    if(deadline != kNever) timeout_add(self, deadline);
    Tcb* next = highest_ready();
    // Holds because the idle task is put back on its ready list before the CPU leaves it.
    KASSERT(next != nullptr);
    switch_to(next, lk);
    return self->wake;
}

// ---- Task fibers and the idle task -----------------------------------------------------------

namespace {

// The first code of a task's fiber; it runs when the task is first switched to.
void task_entry(void* p) {
    Tcb* self = static_cast<Tcb*>(p);
    t_self = self;
    int top;
    // Marks the base from which note_stack measures: a frame 3000 bytes lower counts as 3000 bytes
    // used.
    self->stack_top = reinterpret_cast<uintptr_t>(&top);
    kern_app_task_switched_in(handle_of(self));
    self->fn(self->arg);
    // A task's function must never return.
    kern_app_assert_failed(__FILE__, __LINE__);
}

void idle_main(void*) {
    Lock lk(g_lock);
    for(;;) {
        if(Tcb* next = highest_ready(); next && next->priority > 0) {
            make_ready(g_idle, true);
            switch_to(next, lk);
            continue;
        }
        idle_step(lk);
    }
}

} // namespace

// Only makes the task ready; the caller decides about a switch. stack_words is just recorded, as
// the fiber gets kHostStackSize. Names are cut to 23 characters.
Tcb* create_task(KernTaskFn fn, const char* name, uint32_t stack_words, void* arg, uint32_t prio,
                 KernStaticTask* storage) {
    KASSERT(prio < KERN_MAX_PRIORITIES && storage && fn);
    Tcb* t = new Tcb();
    std::snprintf(t->name, sizeof(t->name), "%s", name ? name : "");
    t->base_priority = t->priority = prio;
    t->fn = fn;
    t->arg = arg;
    t->storage = storage;
    t->stack_words = stack_words;
    impl_slot<Tcb>(storage) = t;
    g_tasks.push_back(t);
    if(!fiber_create(&t->fiber, kHostStackSize, task_entry, t)) {
        std::fprintf(stderr, "simulator: cannot create a host stack for task %s\n", t->name);
        std::_Exit(g_hang_code);
    }
    make_ready(t);
    return t;
}

} // namespace kern

using namespace kern;

extern "C" {

void kern_scheduler_start(void) {
    Lock lk(g_lock);
    KASSERT(g_sched == KernSchedulerNotStarted);
    KernStaticTask* tcb;
    void* stack;
    uint32_t words;
    // The application's callbacks and timer_service_create_queue run without the kernel lock.
    lk.unlock();
    kern_app_get_idle_task_memory(&tcb, &stack, &words);
    lk.lock();
    g_idle = create_task(idle_main, "(-_-)", words, nullptr, 0, tcb);
    lk.unlock();
    kern_app_get_timer_task_memory(&tcb, &stack, &words);
    timer_service_create_queue();
    lk.lock();
    g_timer_task = create_task(timer_service_main, "TimersSrv", words, nullptr, 2, tcb);
    g_sched = KernSchedulerRunning;
    pace_start();
    Tcb* first = highest_ready();
    switch_to(first, lk);
    // The host thread's own context is never switched to again; the process ends through kern_exit.
    std::abort();
}

KernSchedulerState kern_scheduler_state(void) { return g_sched; }

void kern_scheduler_suspend(void) {
    Lock lk(g_lock);
    if(g_sched == KernSchedulerNotStarted) return;
    g_suspend_depth++;
    g_sched = KernSchedulerSuspended;
}

void kern_scheduler_resume(void) {
    Lock lk(g_lock);
    if(g_sched == KernSchedulerNotStarted) return;
    KASSERT(g_suspend_depth > 0);
    if(--g_suspend_depth == 0) {
        // Must be set first, because switch_allowed refuses every switch while the state is
        // suspended.
        g_sched = KernSchedulerRunning;
        deliver_irqs(lk);
        reschedule(lk);
    }
}

void kern_at_exit(void (*fn)(int, void*), void* ctx) {
    Lock lk(g_lock);
    g_exit_hooks.emplace_back(fn, ctx);
}

void kern_exit(int code) {
    if(g_exiting.exchange(true)) {
        // Another context is already ending the process.
        for(;;) pause();
    }
    std::vector<std::pair<void (*)(int, void*), void*>> hooks;
    {
        Lock lk(g_lock);
        // Copied so that the hooks run without the lock, and a hook that registers another does
        // not disturb the loop.
        hooks = g_exit_hooks;
    }
    // Last registered runs first.
    for(auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->first(code, it->second);
    // _exit does not flush stdio, so it is done by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void kern_request_exit(int code) {
    int none = 0;
    // An atomic exchange rather than the lock, as a signal handler may call this. Requests for 3
    // and then 7 leave 3.
    g_exit_request.compare_exchange_strong(none, code, std::memory_order_relaxed);
}

} // extern "C"
