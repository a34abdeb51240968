// The kernel on the Cortex-M33: one CPU, strict priorities, a 1 ms tick.
//
// The highest-priority ready task runs, first come among equals, with time slicing among equals at
// each tick. Every kernel operation runs with the kernel's interrupts masked (BASEPRI at priority
// 5, see kernel_port.h); a task that makes a higher-priority task ready pends PendSV, which
// switches as soon as the mask is lifted: at once in a task, when the handler returns in an
// interrupt. The ready task with the CPU stays at the head of its priority's list; a yield or a
// time slice moves it to the tail. Objects live in the caller's storage; nothing is allocated.
#include <port/kernel.h>

#include "kernel_port.h"

#include <string.h>

using Tcb = KernTaskControl;

namespace {

// Fresh stacks are filled with this byte, and kern_task_stack_watermark counts how many are still
// intact.
constexpr uint8_t kStackFill = 0xA5;

// Why a blocked task became ready again. make_ready records it, and the mutex and event group
// waits read it once they run.
enum class Wake : uint8_t { None, Signal, Timeout };

// A list of waiting tasks, highest priority first, first come among equals.
struct WaitList {
    Tcb* head;
};

} // namespace

struct MutexImpl;

struct KernTaskControl {
    uint32_t* sp; // saved stack pointer: first, the switch code reads it at offset 0
    uint32_t* stack; // lowest address of the stack
    uint32_t stack_words;
    char name[16];
    uint8_t base_priority;
    uint8_t priority;
    uint8_t state; // KernTaskState
    Wake wake;
    // One pair of links serves both kinds of list, because a task leaves the ready list before it
    // enters a wait list and the other way round.
    Tcb* next; // ready list or wait list
    Tcb* prev;
    // Null when the task is on no wait list. A plain delay or a notification wait blocks without
    // one.
    WaitList* waiting_on;
    // A separate link, because a wait with a time-out is on a wait list and on the delay list at
    // once.
    Tcb* delay_next; // delayed tasks, by wake tick
    bool delayed;
    uint32_t wake_tick;
    Tcb* all_next;
    // Linked through MutexImpl::next_held. inherited_priority walks it to find the most urgent
    // task waiting for any of them.
    MutexImpl* held; // mutexes held, for priority inheritance
    MutexImpl* waiting_mutex;
    void* tls[KERN_TLS_SLOTS];
    uint32_t notify_value[KERN_NOTIFY_WORDS];
    uint8_t notify_pending; // bit per word
    // Index of the word the task is blocked on, or -1. A notification to another word is recorded
    // but does not wake the task.
    int8_t notify_waiting;
    uint32_t eg_bits;
    // Bit 0: all the bits are needed, not just one. Bit 1: clear them once the wait is satisfied.
    uint8_t eg_all;
    uint32_t eg_result;
    KernTaskFn fn;
    void* arg;
};

namespace {

// A ring of fixed-size items: head is the oldest item's slot and count the number stored, so full
// and empty differ without a spare slot.
struct QueueImpl {
    uint32_t length, item_size, head, count;
    uint8_t* buffer;
    WaitList senders, receivers;
};

struct SemaphoreImpl {
    uint32_t max, count;
    WaitList takers;
};

} // namespace

// Free when holder is null. depth counts the nested takes of a recursive mutex, and the mutex is
// released when it returns to 0.
struct MutexImpl {
    Tcb* holder;
    uint32_t depth;
    bool recursive;
    MutexImpl* next_held;
    WaitList takers;
};

namespace {

struct EventGroupImpl {
    uint32_t bits;
    WaitList waiters;
};

struct StreamBufferImpl {
    size_t size, trigger, head, count;
    uint8_t* buffer;
    WaitList senders, receivers;
};

struct TimerImpl {
    char name[16];
    uint32_t period;
    bool auto_reload;
    bool active;
    void* id;
    KernTimerFn callback;
    uint32_t expiry;
    TimerImpl* next;
};

// The implementation structures are laid over the caller's opaque storage by cast, so a structure
// that outgrows its storage must stop the build instead of overwriting what lies behind it.
static_assert(sizeof(Tcb) <= sizeof(KernStaticTask), "task control block too large");
static_assert(sizeof(QueueImpl) <= sizeof(KernStaticQueue), "queue too large");
static_assert(sizeof(SemaphoreImpl) <= sizeof(KernStaticSemaphore), "semaphore too large");
static_assert(sizeof(MutexImpl) <= sizeof(KernStaticMutex), "mutex too large");
static_assert(sizeof(EventGroupImpl) <= sizeof(KernStaticEventGroup), "event group too large");
static_assert(sizeof(StreamBufferImpl) <= sizeof(KernStaticStreamBuffer), "stream buffer too large");
static_assert(sizeof(TimerImpl) <= sizeof(KernStaticTimer), "timer too large");

Tcb* tcb(KernTask t) { return reinterpret_cast<Tcb*>(t); }
KernTask handle(Tcb* t) { return reinterpret_cast<KernTask>(t); }
QueueImpl* queue(KernQueue q) { return reinterpret_cast<QueueImpl*>(q); }
SemaphoreImpl* sem(KernSemaphore s) { return reinterpret_cast<SemaphoreImpl*>(s); }
MutexImpl* mutex(KernMutex m) { return reinterpret_cast<MutexImpl*>(m); }
EventGroupImpl* group(KernEventGroup g) { return reinterpret_cast<EventGroupImpl*>(g); }
StreamBufferImpl* stream(KernStreamBuffer s) { return reinterpret_cast<StreamBufferImpl*>(s); }
TimerImpl* timer(KernTimer t) { return reinterpret_cast<TimerImpl*>(t); }

// Ready tasks of one priority in the order they run, linked through Tcb::next/prev.
struct ReadyList {
    Tcb* head;
    Tcb* tail;
};
ReadyList g_ready[KERN_MAX_PRIORITIES];
// Bit n is set exactly while the list of priority n has a task. ready_push and ready_remove keep
// the two in step.
uint32_t g_ready_mask;
Tcb* g_delayed; // by wake tick, earliest first
Tcb* g_all;
volatile uint32_t g_tick;
KernSchedulerState g_sched = KernSchedulerNotStarted;
uint32_t g_suspend_depth;
bool g_switch_missed; // a switch was wanted while the scheduler was suspended
uint32_t g_critical_nesting;
Tcb* g_idle;
Tcb* g_timer_task;
KernStaticQueue g_timer_queue_storage;
KernQueue g_timer_queue;
TimerImpl* g_active_timers; // by expiry tick, earliest first
// Holder of mutexes taken before the scheduler starts (the reset path).
Tcb g_boot_task;
// Gives mutexes an owner before there is a running task. The suspended state makes set_priority
// change just the number and leave the ready lists alone.
Tcb* self_or_boot() {
    if(kern_port_current) return kern_port_current;
    g_boot_task.state = KernTaskSuspended; // never in a ready list
    return &g_boot_task;
}
void (*g_exit_fn)(int, void*);
void* g_exit_ctx;

void kassert(bool ok, int line) {
    if(!ok) kern_app_assert_failed(__FILE__, line);
}
#define KASSERT(c) kassert((c), __LINE__)

// The signed difference keeps the comparison right across the counter's wrap: tick 2 against
// 0xFFFFFFFE gives 4, so it has been reached. The two ticks must be less than 2^31 apart.
bool tick_reached(uint32_t tick, uint32_t at) { return int32_t(tick - at) >= 0; }

// ---- Kernel lock: BASEPRI masks the priorities the kernel uses ----------------------------------

struct Lock {
    // Restoring the earlier mask, not zero, lets locks nest: kern_semaphore_give_from_isr calls
    // kern_semaphore_give under its own lock, and the inner release leaves the interrupts masked.
    uint32_t previous;
    Lock() : previous(kern_port_raise_basepri()) {}
    ~Lock() { kern_port_set_basepri(previous); }
};

// ---- Lists -------------------------------------------------------------------------------------

void ready_push(Tcb* t, bool front) {
    ReadyList& l = g_ready[t->priority];
    t->next = front ? l.head : nullptr;
    t->prev = front ? nullptr : l.tail;
    if(front)
        (l.head ? l.head->prev : l.tail) = t;
    else
        (l.tail ? l.tail->next : l.head) = t;
    (front ? l.head : l.tail) = t;
    g_ready_mask |= 1u << t->priority;
}

// Finds the list by the task's current priority, so the task must be removed before that field
// changes.
void ready_remove(Tcb* t) {
    ReadyList& l = g_ready[t->priority];
    (t->prev ? t->prev->next : l.head) = t->next;
    (t->next ? t->next->prev : l.tail) = t->prev;
    t->next = t->prev = nullptr;
    if(!l.head) g_ready_mask &= ~(1u << t->priority);
}

// Stepping past equal priorities puts a newcomer behind them. With waiters at 5, 3 and 3, a new 3
// goes last and a new 4 goes between the 5 and the first 3.
void wait_insert(WaitList* w, Tcb* t) {
    Tcb** p = &w->head;
    while(*p && (*p)->priority >= t->priority) p = &(*p)->next;
    t->next = *p;
    *p = t;
    t->waiting_on = w;
}

// The task must be on the list that waiting_on names, since the walk has no other end.
void wait_remove(Tcb* t) {
    Tcb** p = &t->waiting_on->head;
    while(*p != t) p = &(*p)->next;
    *p = t->next;
    t->next = nullptr;
    t->waiting_on = nullptr;
}

// Sorted by wake tick so that the tick interrupt needs to look just at the head. Equal ticks keep
// their order of arrival.
void delay_insert(Tcb* t, uint32_t wake_tick) {
    t->wake_tick = wake_tick;
    t->delayed = true;
    Tcb** p = &g_delayed;
    while(*p && tick_reached(wake_tick, (*p)->wake_tick)) p = &(*p)->delay_next;
    t->delay_next = *p;
    *p = t;
}

void delay_remove(Tcb* t) {
    // Waits without a time-out are not on the list, so callers may call this for any task.
    if(!t->delayed) return;
    Tcb** p = &g_delayed;
    while(*p != t) p = &(*p)->delay_next;
    *p = t->delay_next;
    t->delay_next = nullptr;
    t->delayed = false;
}

// The top set bit is the highest priority: mask 0b101 has 29 leading zeros, and 31 - 29 = 2. The
// mask must not be 0, for which the count is undefined; the idle task at priority 0 is there to
// keep a bit set.
Tcb* highest_ready() { return g_ready[31 - __builtin_clz(g_ready_mask)].head; }

// While the scheduler is suspended the wish is noted, and kern_scheduler_resume acts on it. Before
// the start nothing happens, as there is no task to switch from.
void request_switch() {
    if(g_sched == KernSchedulerSuspended)
        g_switch_missed = true;
    else if(g_sched == KernSchedulerRunning)
        kern_port_pend_switch();
}

// Makes a blocked task ready; switches when it outranks the running task.
void make_ready(Tcb* t, Wake why) {
    // Leaving the wait list comes first, because ready_push reuses the next link. Leaving the
    // delay list too means that a signal cancels the time-out.
    if(t->waiting_on) wait_remove(t);
    delay_remove(t);
    t->wake = why;
    t->state = KernTaskReady;
    ready_push(t, false);
    if(kern_port_current && t->priority > kern_port_current->priority) request_switch();
}

// Blocks the running task on `w` (may be null) for `timeout` ticks; the switch happens once the
// caller's lock is released.
void block_current(WaitList* w, uint32_t timeout) {
    Tcb* t = kern_port_current;
    KASSERT(g_sched == KernSchedulerRunning);
    ready_remove(t);
    t->state = KernTaskBlocked;
    t->wake = Wake::None;
    if(w) wait_insert(w, t);
    if(timeout != KERN_WAIT_FOREVER) delay_insert(t, g_tick + timeout);
    request_switch();
}

// Wakes the first waiter without handing it anything. The woken task tries again by itself, and
// blocks once more for the time left if another task was quicker.
void wake_first(WaitList* w) {
    if(w->head) make_ready(w->head, Wake::Signal);
}

// Remaining ticks of a wait that began at `start`, 0 once over.
uint32_t remaining(uint32_t start, uint32_t timeout) {
    if(timeout == KERN_WAIT_FOREVER) return timeout;
    // The unsigned difference is right across a counter wrap. A wait of 50 ticks begun at tick 100
    // has 30 left at tick 120, and a time-out of 0 is over at once.
    uint32_t spent = g_tick - start;
    return spent >= timeout ? 0 : timeout - spent;
}

// ---- Priority inheritance ----------------------------------------------------------------------

void set_priority(Tcb* t, uint32_t p);

// The larger of the task's own priority and that of each held mutex's first waiter. Looking at the
// first is enough, as wait lists are sorted by priority.
uint32_t inherited_priority(Tcb* t) {
    uint32_t p = t->base_priority;
    for(MutexImpl* m = t->held; m; m = m->next_held)
        if(m->takers.head && m->takers.head->priority > p) p = m->takers.head->priority;
    return p;
}

void set_priority(Tcb* t, uint32_t p) {
    // An unchanged priority ends the recursion along a chain of holders.
    if(t->priority == p) return;
    bool running = t == kern_port_current;
    if(t->state == KernTaskReady || t->state == KernTaskRunning) {
        ready_remove(t);
        t->priority = uint8_t(p);
        // The running task goes to the front, so a change of priority does not cost it its turn
        // among its new equals.
        ready_push(t, running);
    } else if(t->waiting_on) {
        WaitList* w = t->waiting_on;
        // Wait lists are sorted by priority, so the task is taken out and inserted again at its
        // new place.
        wait_remove(t);
        t->priority = uint8_t(p);
        wait_insert(w, t);
    } else {
        t->priority = uint8_t(p);
    }
    // A holder blocked on another mutex passes the change on.
    if(t->waiting_mutex && t->waiting_mutex->holder)
        set_priority(t->waiting_mutex->holder, inherited_priority(t->waiting_mutex->holder));
    // Covers both directions: another task raised above the running one, and the running task
    // lowered beneath a ready one.
    if(kern_port_current && highest_ready() != kern_port_current) request_switch();
}

void init_task_stack(Tcb* t) {
    memset(t->stack, kStackFill, t->stack_words * 4);
    uint32_t* sp = t->stack + t->stack_words;
    // The ARM calling convention wants the stack pointer aligned to 8 bytes. Rounding goes down to
    // stay inside the buffer: a top of 0x2000100C becomes 0x20001008.
    sp = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(sp) & ~uintptr_t(7));
    // The frame looks like that of a task that was switched out, so a new task can be started by
    // restoring it like any other.
    sp -= kern_port_initial_frame_words;
    kern_port_init_frame(sp, reinterpret_cast<uint32_t>(t->fn), reinterpret_cast<uint32_t>(t->arg));
    t->sp = sp;
}

} // namespace

extern "C" {

KernTaskControl* volatile kern_port_current;

// Called from PendSV with the kernel's interrupts masked: picks the task to run next.
void kern_port_select(void) {
    Tcb* prev = kern_port_current;
    // A task that blocked or was suspended has already set its own state, and it must keep it. One
    // that was merely preempted goes back to ready, and has stayed in its list.
    if(prev->state == KernTaskRunning) prev->state = KernTaskReady;
    Tcb* next = highest_ready();
    next->state = KernTaskRunning;
    kern_port_current = next;
    if(next != prev) kern_app_task_switched_in(handle(next));
}

// ---- Scheduler ---------------------------------------------------------------------------------

void kern_scheduler_start(void) {
    KASSERT(g_sched == KernSchedulerNotStarted);
    KernStaticTask* storage;
    void* stack;
    uint32_t words;
    // The application supplies the memory for both service tasks. They are created while there is
    // no current task, so neither creation asks for a switch.
    kern_app_get_idle_task_memory(&storage, &stack, &words);
    g_idle = tcb(kern_task_create_static(kern_port_idle, "(-_-)", words, nullptr, 0, stack, storage));
    static uint8_t timer_queue_buffer[KERN_TIMER_QUEUE_LENGTH * 16];
    g_timer_queue = kern_queue_create_static(&g_timer_queue_storage, KERN_TIMER_QUEUE_LENGTH, 16,
                                             timer_queue_buffer);
    kern_app_get_timer_task_memory(&storage, &stack, &words);
    g_timer_task = tcb(kern_task_create_static(kern_port_timer_task, "TimersSrv", words, nullptr, 2,
                                               stack, storage));
    // From here to the first task the kernel's interrupts stay masked, so no tick can see a
    // half-set state.
    kern_port_raise_basepri();
    g_sched = KernSchedulerRunning;
    kern_port_current = highest_ready();
    kern_port_current->state = KernTaskRunning;
    kern_app_task_switched_in(handle(kern_port_current));
    kern_port_start_first_task(); // does not return
}

KernSchedulerState kern_scheduler_state(void) { return g_sched; }

void kern_scheduler_suspend(void) {
    Lock lock;
    if(g_sched == KernSchedulerNotStarted) return; // one context only: nothing to hold back
    // Calls nest, and the scheduler runs again when as many resumes have followed. Ticks go on
    // meanwhile and can still make tasks ready, but a task may not block, as block_current
    // asserts.
    g_suspend_depth++;
    g_sched = KernSchedulerSuspended;
}

void kern_scheduler_resume(void) {
    Lock lock;
    if(g_sched == KernSchedulerNotStarted) return;
    KASSERT(g_suspend_depth > 0);
    if(--g_suspend_depth) return;
    g_sched = KernSchedulerRunning;
    // Two reasons for a switch: one was asked for during the suspension, such as a time slice, or
    // a more urgent task is ready now.
    if(g_switch_missed || highest_ready() != kern_port_current) kern_port_pend_switch();
    g_switch_missed = false;
}

void kern_exit(int code) {
    kern_port_disable_irq();
    // The hook runs with interrupts disabled, before the port ends the system. There is one slot,
    // so a later kern_at_exit replaces the earlier hook.
    if(g_exit_fn) g_exit_fn(code, g_exit_ctx);
    kern_port_exit(code);
}

void kern_at_exit(void (*fn)(int code, void* ctx), void* ctx) {
    g_exit_fn = fn;
    g_exit_ctx = ctx;
}

// ---- Tasks -------------------------------------------------------------------------------------

KernTask kern_task_create_static(KernTaskFn fn, const char* name, uint32_t stack_words, void* arg,
                                 uint32_t priority, void* stack_buffer, KernStaticTask* storage) {
    KASSERT(priority < KERN_MAX_PRIORITIES && stack_words >= 64 && stack_buffer && storage);
    Tcb* t = reinterpret_cast<Tcb*>(storage);
    memset(t, 0, sizeof(*t));
    // The copy stops after 15 characters, and the zeroed block supplies the terminator for a
    // longer name.
    strncpy(t->name, name ? name : "", sizeof(t->name) - 1);
    t->stack = static_cast<uint32_t*>(stack_buffer);
    t->stack_words = stack_words;
    t->base_priority = t->priority = uint8_t(priority);
    t->notify_waiting = -1;
    t->fn = fn;
    t->arg = arg;
    init_task_stack(t);
    // The block and its stack are complete before the task becomes visible in the lists. From the
    // release of this lock on it may run, even before the creator returns.
    Lock lock;
    t->all_next = g_all;
    g_all = t;
    t->state = KernTaskReady;
    ready_push(t, false);
    if(kern_port_current && t->priority > kern_port_current->priority) request_switch();
    return handle(t);
}

void kern_task_delete(KernTask task) {
    Tcb* t = tcb(task);
    Lock lock;
    // A task cannot delete itself, since its stack is in use here. The storage goes back to the
    // caller once this returns.
    KASSERT(t != kern_port_current);
    if(t->state == KernTaskReady) ready_remove(t);
    if(t->waiting_on) wait_remove(t);
    delay_remove(t);
    t->state = KernTaskDeleted;
    for(Tcb** p = &g_all; *p; p = &(*p)->all_next)
        if(*p == t) {
            *p = t->all_next;
            break;
        }
}

void kern_task_suspend(KernTask task) {
    Lock lock;
    Tcb* t = task ? tcb(task) : kern_port_current;
    // A blocked task loses its wait and its time-out here, so a later resume makes it ready
    // instead of letting it go on waiting.
    if(t->state == KernTaskReady || t->state == KernTaskRunning) ready_remove(t);
    if(t->waiting_on) wait_remove(t);
    delay_remove(t);
    t->state = KernTaskSuspended;
    if(t == kern_port_current) request_switch();
}

void kern_task_resume(KernTask task) {
    Lock lock;
    Tcb* t = tcb(task);
    if(t->state == KernTaskSuspended) make_ready(t, Wake::Signal);
}

KernTask kern_task_current(void) { return handle(kern_port_current); }
const char* kern_task_name(KernTask task) { return (task ? tcb(task) : kern_port_current)->name; }
KernTaskState kern_task_state(KernTask task) { return KernTaskState(tcb(task)->state); }

void kern_task_set_priority(KernTask task, uint32_t priority) {
    KASSERT(priority < KERN_MAX_PRIORITIES);
    Lock lock;
    Tcb* t = task ? tcb(task) : kern_port_current;
    // Just the base changes. While the task holds a mutex that a more urgent task wants, its
    // effective priority stays at the inherited level.
    t->base_priority = uint8_t(priority);
    set_priority(t, inherited_priority(t));
}

uint32_t kern_task_priority(KernTask task) { return (task ? tcb(task) : kern_port_current)->priority; }

void kern_task_yield(void) {
    Lock lock;
    Tcb* t = kern_port_current;
    // Going to the tail lets the equals run first. With no equal ready, the selection finds the
    // same task again and it simply goes on.
    ready_remove(t);
    ready_push(t, false);
    request_switch();
}

void kern_task_delay(uint32_t ticks) {
    Lock lock;
    // A delay of 0 is a yield, as it must not put the task on the delay list.
    if(ticks == 0) {
        ready_remove(kern_port_current);
        ready_push(kern_port_current, false);
        request_switch();
        return;
    }
    block_current(nullptr, ticks);
}

// Stacks grow downwards, so the untouched fill lies at the low end. The result is in bytes, and
// the smallest amount of free stack there has been so far.
size_t kern_task_stack_watermark(KernTask task) {
    Tcb* t = task ? tcb(task) : kern_port_current;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t->stack);
    size_t n = 0;
    while(n < t->stack_words * 4 && p[n] == kStackFill) n++;
    return n;
}

void kern_task_set_tls(KernTask task, uint32_t slot, void* value) {
    KASSERT(slot < KERN_TLS_SLOTS);
    (task ? tcb(task) : kern_port_current)->tls[slot] = value;
}

void* kern_task_get_tls(KernTask task, uint32_t slot) {
    KASSERT(slot < KERN_TLS_SLOTS);
    return (task ? tcb(task) : kern_port_current)->tls[slot];
}

void kern_task_for_each(void (*fn)(KernTask task, void* ctx), void* ctx) {
    // The list is walked without the lock, so a caller that needs it unchanged has to hold back
    // other tasks. Newest tasks come first.
    for(Tcb* t = g_all; t; t = t->all_next) fn(handle(t), ctx);
}

// ---- Notifications -----------------------------------------------------------------------------

int kern_task_notify(KernTask task, uint32_t index, uint32_t bits) {
    KASSERT(index < KERN_NOTIFY_WORDS);
    Lock lock;
    Tcb* t = tcb(task);
    // Bits accumulate until the task takes them, so two notifications before it runs arrive as one
    // value with both sets of bits.
    t->notify_value[index] |= bits;
    t->notify_pending |= uint8_t(1u << index);
    if(t->state == KernTaskBlocked && t->notify_waiting == int8_t(index)) make_ready(t, Wake::Signal);
    return 1;
}

int kern_task_notify_from_isr(KernTask task, uint32_t index, uint32_t bits, int* woken) {
    Lock lock;
    Tcb* t = tcb(task);
    // Checked before the call, because notifying makes the task ready and the blocked state is
    // gone afterwards. Every from_isr call sets *woken but leaves it alone otherwise, so the
    // caller starts it at 0. The switch itself is already pended by make_ready.
    bool waiting = t->state == KernTaskBlocked && t->notify_waiting == int8_t(index);
    kern_task_notify(task, index, bits);
    if(woken && waiting && t->priority > kern_port_current->priority) *woken = 1;
    return 1;
}

int kern_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                          uint32_t* value, uint32_t timeout) {
    KASSERT(index < KERN_NOTIFY_WORDS);
    Tcb* t = kern_port_current;
    uint8_t bit = uint8_t(1u << index);
    {
        Lock lock;
        // Bits that are already pending end the wait at once, and clear_on_entry is then not
        // applied, so that nothing sent earlier is lost.
        if(!(t->notify_pending & bit)) {
            t->notify_value[index] &= ~clear_on_entry;
            if(timeout != 0) {
                t->notify_waiting = int8_t(index);
                block_current(nullptr, timeout);
            }
        }
    }
    // Reached after the first lock is released, which is where a blocked task was switched out.
    // Success is judged by the pending bit, not by the cause of the wake, so a notification
    // arriving just after the time-out still counts.
    Lock lock;
    t->notify_waiting = -1;
    if(value) *value = t->notify_value[index];
    if(!(t->notify_pending & bit)) return 0;
    t->notify_value[index] &= ~clear_on_exit;
    t->notify_pending &= uint8_t(~bit);
    return 1;
}

uint32_t kern_task_notify_value(KernTask task, uint32_t index) {
    KASSERT(index < KERN_NOTIFY_WORDS);
    return tcb(task)->notify_value[index];
}

// ---- Queues ------------------------------------------------------------------------------------

KernQueue kern_queue_create_static(KernStaticQueue* storage, uint32_t length, uint32_t item_size,
                                   uint8_t* buffer) {
    KASSERT(length > 0);
    QueueImpl* q = reinterpret_cast<QueueImpl*>(storage);
    memset(q, 0, sizeof(*q));
    q->length = length;
    q->item_size = item_size;
    q->buffer = buffer;
    return storage;
}

static bool queue_put(QueueImpl* q, const void* item) {
    if(q->count == q->length) return false;
    // The free slot follows the newest item and wraps round: with length 4, head 3 and count 2, it
    // is (3 + 2) % 4 = 1.
    memcpy(q->buffer + ((q->head + q->count) % q->length) * q->item_size, item, q->item_size);
    q->count++;
    wake_first(&q->receivers);
    return true;
}

static bool queue_get(QueueImpl* q, void* item) {
    if(q->count == 0) return false;
    memcpy(item, q->buffer + q->head * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->length;
    q->count--;
    wake_first(&q->senders);
    return true;
}

int kern_queue_send(KernQueue handle, const void* item, uint32_t timeout) {
    QueueImpl* q = queue(handle);
    uint32_t start = g_tick;
    // One lock per pass: its release at the end of the body lets the switch happen, and the next
    // pass starts when the task has been woken. The test under a new lock decides again, so a wake
    // that another task got ahead of does no harm.
    for(;;) {
        Lock lock;
        if(queue_put(q, item)) return 1;
        uint32_t left = remaining(start, timeout);
        if(left == 0) return 0;
        block_current(&q->senders, left);
    }
}

int kern_queue_send_from_isr(KernQueue handle, const void* item, int* woken) {
    Lock lock;
    // Noted before the put, which takes the woken task off the list.
    Tcb* first = queue(handle)->receivers.head;
    if(!queue_put(queue(handle), item)) return 0;
    if(woken && first && first->priority > kern_port_current->priority) *woken = 1;
    return 1;
}

int kern_queue_receive(KernQueue handle, void* item, uint32_t timeout) {
    QueueImpl* q = queue(handle);
    uint32_t start = g_tick;
    for(;;) {
        Lock lock;
        if(queue_get(q, item)) return 1;
        uint32_t left = remaining(start, timeout);
        if(left == 0) return 0;
        block_current(&q->receivers, left);
    }
}

int kern_queue_receive_from_isr(KernQueue handle, void* item, int* woken) {
    Lock lock;
    Tcb* first = queue(handle)->senders.head;
    if(!queue_get(queue(handle), item)) return 0;
    if(woken && first && first->priority > kern_port_current->priority) *woken = 1;
    return 1;
}

uint32_t kern_queue_count(KernQueue q) { return queue(q)->count; }
uint32_t kern_queue_spaces(KernQueue q) { return queue(q)->length - queue(q)->count; }
uint32_t kern_queue_length(KernQueue q) { return queue(q)->length; }

void kern_queue_reset(KernQueue handle) {
    Lock lock;
    QueueImpl* q = queue(handle);
    q->head = q->count = 0;
    while(q->senders.head) make_ready(q->senders.head, Wake::Signal);
}

// ---- Semaphores --------------------------------------------------------------------------------

KernSemaphore kern_semaphore_create_binary_static(KernStaticSemaphore* storage) {
    // Starts empty, so the first take waits for a give.
    return kern_semaphore_create_counting_static(storage, 1, 0);
}

KernSemaphore kern_semaphore_create_counting_static(KernStaticSemaphore* storage, uint32_t max,
                                                    uint32_t initial) {
    KASSERT(max > 0 && initial <= max);
    SemaphoreImpl* s = reinterpret_cast<SemaphoreImpl*>(storage);
    memset(s, 0, sizeof(*s));
    s->max = max;
    s->count = initial;
    return storage;
}

int kern_semaphore_take(KernSemaphore handle, uint32_t timeout) {
    SemaphoreImpl* s = sem(handle);
    uint32_t start = g_tick;
    for(;;) {
        Lock lock;
        if(s->count) {
            s->count--;
            return 1;
        }
        uint32_t left = remaining(start, timeout);
        if(left == 0) return 0;
        block_current(&s->takers, left);
    }
}

int kern_semaphore_give(KernSemaphore handle) {
    Lock lock;
    SemaphoreImpl* s = sem(handle);
    // At the maximum a give is refused, so further gives to a binary semaphore that is already
    // full are not counted.
    if(s->count == s->max) return 0;
    s->count++;
    wake_first(&s->takers);
    return 1;
}

int kern_semaphore_take_from_isr(KernSemaphore handle, int* woken) {
    (void)woken;
    Lock lock;
    if(!sem(handle)->count) return 0;
    sem(handle)->count--;
    return 1;
}

int kern_semaphore_give_from_isr(KernSemaphore handle, int* woken) {
    Lock lock;
    Tcb* first = sem(handle)->takers.head;
    if(!kern_semaphore_give(handle)) return 0;
    if(woken && first && first->priority > kern_port_current->priority) *woken = 1;
    return 1;
}

uint32_t kern_semaphore_count(KernSemaphore s) { return sem(s)->count; }
uint32_t kern_semaphore_max(KernSemaphore s) { return sem(s)->max; }
// The storage is the caller's, so there is nothing to free; a task still waiting would be left
// with a link into it.
void kern_semaphore_delete(KernSemaphore s) { KASSERT(!sem(s)->takers.head); }

// ---- Mutexes -----------------------------------------------------------------------------------

KernMutex kern_mutex_create_static(KernStaticMutex* storage, int recursive) {
    MutexImpl* m = reinterpret_cast<MutexImpl*>(storage);
    memset(m, 0, sizeof(*m));
    m->recursive = recursive != 0;
    return storage;
}

static void mutex_unlink_held(MutexImpl* m) {
    for(MutexImpl** p = &m->holder->held; *p; p = &(*p)->next_held)
        if(*p == m) {
            *p = m->next_held;
            break;
        }
    m->next_held = nullptr;
}

int kern_mutex_take(KernMutex handle, uint32_t timeout) {
    MutexImpl* m = mutex(handle);
    Tcb* self = self_or_boot();
    uint32_t start = g_tick;
    bool waited = false;
    for(;;) {
        Lock lock;
        // This pass runs after a wake, so the task is off the waiting list, and the holder's
        // inherited priority is worked out without it.
        if(waited) {
            self->waiting_mutex = nullptr;
            // Timed out while another task kept it: the holder gives back what it inherited.
            if(self->wake == Wake::Timeout && m->holder && m->holder != self)
                set_priority(m->holder, inherited_priority(m->holder));
        }
        // Also taken when the time-out has ended but the mutex is free by now, so a late wake does
        // not fail needlessly.
        if(!m->holder) {
            m->holder = self;
            m->depth = 1;
            m->next_held = self->held;
            self->held = m;
            return 1;
        }
        if(m->holder == self) {
            // A second take by the holder of a plain mutex would wait for itself, so it is stopped
            // here.
            KASSERT(m->recursive);
            m->depth++;
            return 1;
        }
        uint32_t left = remaining(start, timeout);
        if(left == 0) return 0;
        self->waiting_mutex = m;
        block_current(&m->takers, left);
        // Lends the holder the waiter's priority, so tasks in between cannot keep it from
        // finishing. If a task at 2 holds the mutex and one at 6 waits, the holder runs at 6 until
        // it gives the mutex back. set_priority passes this on when the holder is itself waiting
        // for a mutex.
        if(m->holder->priority < self->priority) set_priority(m->holder, self->priority);
        waited = true;
    }
}

int kern_mutex_give(KernMutex handle) {
    Lock lock;
    MutexImpl* m = mutex(handle);
    Tcb* self = self_or_boot();
    if(m->holder != self) return 0;
    if(--m->depth) return 1;
    // The mutex leaves the held list before the priority is worked out, or its own waiters would
    // still count. The first waiter is then woken to take it by its own retry; ownership is not
    // passed on here.
    mutex_unlink_held(m);
    m->holder = nullptr;
    set_priority(self, inherited_priority(self));
    wake_first(&m->takers);
    return 1;
}

KernTask kern_mutex_holder(KernMutex m) { return handle(mutex(m)->holder); }
void kern_mutex_delete(KernMutex m) { KASSERT(!mutex(m)->takers.head); }

// ---- Event groups ------------------------------------------------------------------------------

KernEventGroup kern_event_group_create_static(KernStaticEventGroup* storage) {
    EventGroupImpl* g = reinterpret_cast<EventGroupImpl*>(storage);
    memset(g, 0, sizeof(*g));
    return storage;
}

static bool eg_satisfied(uint32_t value, uint32_t bits, bool all) {
    // Asking for all of no bits is satisfied at once, while any of no bits never is.
    return all ? (value & bits) == bits : (value & bits) != 0;
}

uint32_t kern_event_group_set_bits(KernEventGroup handle, uint32_t bits) {
    Lock lock;
    EventGroupImpl* g = group(handle);
    g->bits |= bits & KERN_EVENT_GROUP_BITS;
    uint32_t clear = 0;
    for(Tcb* t = g->waiters.head; t;) {
        // Saved first, because make_ready reuses the link for the ready list.
        Tcb* next = t->next;
        if(eg_satisfied(g->bits, t->eg_bits, t->eg_all & 1)) {
            t->eg_result = g->bits;
            // Clearing is put off until every waiter has been tested, so two tasks waiting for the
            // same bit both wake even when the first one asked for it to be cleared.
            if(t->eg_all & 2) clear |= t->eg_bits;
            make_ready(t, Wake::Signal);
        }
        t = next;
    }
    uint32_t value = g->bits;
    g->bits &= ~clear;
    return value;
}

uint32_t kern_event_group_clear_bits(KernEventGroup handle, uint32_t bits) {
    Lock lock;
    uint32_t before = group(handle)->bits;
    group(handle)->bits &= ~bits;
    return before;
}

uint32_t kern_event_group_wait_bits(KernEventGroup handle, uint32_t bits, int clear_on_exit,
                                    int wait_all, uint32_t timeout) {
    EventGroupImpl* g = group(handle);
    Tcb* self = kern_port_current;
    {
        Lock lock;
        uint32_t value = g->bits;
        if(eg_satisfied(value, bits, wait_all)) {
            if(clear_on_exit) g->bits &= ~bits;
            return value;
        }
        if(timeout == 0) return value;
        // The wish is stored in the task, where kern_event_group_set_bits tests it and leaves the
        // result. The waker does the clearing as well, so the bits are consumed before the waiter
        // runs.
        self->eg_bits = bits;
        self->eg_all = uint8_t((wait_all ? 1 : 0) | (clear_on_exit ? 2 : 0));
        block_current(&g->waiters, timeout);
    }
    Lock lock;
    // After a signal the result is the value at the moment of the wake, as the group's bits may
    // have been cleared since. After a time-out it is the present value, and the caller tests it
    // for the bits it wanted.
    return self->wake == Wake::Signal ? self->eg_result : g->bits;
}

uint32_t kern_event_group_get_bits(KernEventGroup g) { return group(g)->bits; }

static void eg_set_deferred(void* g, uint32_t bits) {
    kern_event_group_set_bits(static_cast<KernEventGroup>(g), bits);
}

int kern_event_group_set_bits_from_isr(KernEventGroup g, uint32_t bits, int* woken) {
    // Waking any number of waiters could take long in an interrupt, so the timer task does it. The
    // bits are set later, then, and 0 comes back when the timer queue is full.
    return kern_timer_pend_function_call_from_isr(eg_set_deferred, g, bits, woken);
}

int kern_event_group_clear_bits_from_isr(KernEventGroup g, uint32_t bits) {
    Lock lock;
    group(g)->bits &= ~bits;
    return 1;
}

void kern_event_group_delete(KernEventGroup g) {
    Lock lock;
    while(group(g)->waiters.head) make_ready(group(g)->waiters.head, Wake::Signal);
}

// ---- Stream buffers ----------------------------------------------------------------------------

KernStreamBuffer kern_stream_buffer_create_static(KernStaticStreamBuffer* storage, size_t size,
                                                  size_t trigger, uint8_t* buffer) {
    StreamBufferImpl* s = reinterpret_cast<StreamBufferImpl*>(storage);
    memset(s, 0, sizeof(*s));
    s->size = size;
    // A trigger of 0 would count an empty buffer as ready, so it becomes 1.
    s->trigger = trigger ? trigger : 1;
    s->buffer = buffer;
    return storage;
}

static size_t sb_put(StreamBufferImpl* s, const uint8_t* data, size_t length) {
    size_t n = 0;
    while(n < length && s->count < s->size) {
        // The ring wraps at size + 1, so head can reach size and the caller's buffer must hold
        // size + 1 bytes. With size 4, head 3 and count 3, the next byte goes to slot 6 % 5 = 1.
        s->buffer[(s->head + s->count) % (s->size + 1)] = data[n++];
        s->count++;
    }
    // Receivers sleep on until the trigger level is reached, so they are not woken for each small
    // piece.
    if(s->count >= s->trigger) wake_first(&s->receivers);
    return n;
}

static size_t sb_get(StreamBufferImpl* s, uint8_t* data, size_t length) {
    size_t n = 0;
    while(n < length && s->count) {
        data[n++] = s->buffer[s->head];
        s->head = (s->head + 1) % (s->size + 1);
        s->count--;
    }
    if(n) wake_first(&s->senders);
    return n;
}

// Waits until the whole message fits (or the buffer's size, for a longer one), then writes what
// fits: partial only when the time-out ended first.
size_t kern_stream_buffer_send(KernStreamBuffer handle, const void* data, size_t length, uint32_t timeout) {
    StreamBufferImpl* s = stream(handle);
    // A message longer than the buffer can never fit whole, so the wait is for an empty buffer and
    // the return value tells how much was written.
    size_t need = length < s->size ? length : s->size;
    uint32_t start = g_tick;
    for(;;) {
        Lock lock;
        uint32_t left = remaining(start, timeout);
        if(s->size - s->count >= need || left == 0) return sb_put(s, static_cast<const uint8_t*>(data), length);
        block_current(&s->senders, left);
    }
}

// Bytes already there are returned at once; an empty buffer is waited on until the trigger level
// is reached (or the time-out ends), then what is there is returned.
size_t kern_stream_buffer_receive(KernStreamBuffer handle, void* data, size_t length, uint32_t timeout) {
    StreamBufferImpl* s = stream(handle);
    uint8_t* out = static_cast<uint8_t*>(data);
    uint32_t start = g_tick;
    for(bool first = true;; first = false) {
        Lock lock;
        // Only the first pass accepts fewer bytes than the trigger level. After a wait it takes
        // the level or the end of the time-out.
        if((first && s->count) || s->count >= s->trigger) return sb_get(s, out, length);
        uint32_t left = remaining(start, timeout);
        if(left == 0) return sb_get(s, out, length);
        block_current(&s->receivers, left);
    }
}

size_t kern_stream_buffer_send_from_isr(KernStreamBuffer handle, const void* data, size_t length, int* woken) {
    Lock lock;
    Tcb* first = stream(handle)->receivers.head;
    size_t n = sb_put(stream(handle), static_cast<const uint8_t*>(data), length);
    // The put may have stayed below the trigger level and woken nobody, so the first receiver's
    // state is tested as well.
    if(woken && first && first->state == KernTaskReady && first->priority > kern_port_current->priority) *woken = 1;
    return n;
}

size_t kern_stream_buffer_receive_from_isr(KernStreamBuffer handle, void* data, size_t length, int* woken) {
    Lock lock;
    Tcb* first = stream(handle)->senders.head;
    size_t n = sb_get(stream(handle), static_cast<uint8_t*>(data), length);
    if(woken && n && first && first->priority > kern_port_current->priority) *woken = 1;
    return n;
}

size_t kern_stream_buffer_bytes_available(KernStreamBuffer s) { return stream(s)->count; }
size_t kern_stream_buffer_spaces_available(KernStreamBuffer s) { return stream(s)->size - stream(s)->count; }

int kern_stream_buffer_reset(KernStreamBuffer handle) {
    Lock lock;
    StreamBufferImpl* s = stream(handle);
    // Refused while a task waits on either side, so a waiter never has the contents change beneath
    // it through a reset.
    if(s->senders.head || s->receivers.head) return 0;
    s->head = s->count = 0;
    return 1;
}

void kern_stream_buffer_delete(KernStreamBuffer s) { KASSERT(!stream(s)->senders.head && !stream(s)->receivers.head); }

// ---- Software timers ---------------------------------------------------------------------------

enum TimerCmd : uint8_t { TimerStart, TimerStop, TimerChangePeriod, TimerDelete, TimerPend };
struct TimerMessage {
    uint8_t cmd;
    uint32_t value; // period, or the pended call's argument; the tick of a start
    void* target; // TimerImpl*, or the pended call's first argument
    KernPendedFn fn;
};
static_assert(sizeof(TimerMessage) <= 16, "timer message");

KernTimer kern_timer_create_static(KernStaticTimer* storage, const char* name, uint32_t period,
                                   int auto_reload, void* id, KernTimerFn callback) {
    KASSERT(period > 0);
    TimerImpl* t = reinterpret_cast<TimerImpl*>(storage);
    memset(t, 0, sizeof(*t));
    strncpy(t->name, name ? name : "", sizeof(t->name) - 1);
    t->period = period;
    t->auto_reload = auto_reload != 0;
    t->id = id;
    t->callback = callback;
    return storage;
}

static int timer_command(uint8_t cmd, void* target, uint32_t value, KernPendedFn fn, uint32_t timeout) {
    TimerMessage m = {cmd, value, target, fn};
    // An interrupt handler cannot block, so the time-out is ignored there, and a full queue fails
    // the command. Tasks likewise do not wait unless the scheduler is running.
    if(kern_in_isr()) return kern_queue_send_from_isr(g_timer_queue, &m, nullptr);
    return kern_queue_send(g_timer_queue, &m, g_sched == KernSchedulerRunning ? timeout : 0);
}

// The tick travels with the command, so the period counts from the call and not from when the
// timer task gets to it: started at 100 with period 50 and handled at 103, it expires at 150.
int kern_timer_start(KernTimer t, uint32_t timeout) { return timer_command(TimerStart, t, g_tick, nullptr, timeout); }
int kern_timer_stop(KernTimer t, uint32_t timeout) { return timer_command(TimerStop, t, 0, nullptr, timeout); }
int kern_timer_change_period(KernTimer t, uint32_t period, uint32_t timeout) {
    KASSERT(period > 0);
    return timer_command(TimerChangePeriod, t, period, nullptr, timeout);
}
int kern_timer_delete(KernTimer t, uint32_t timeout) { return timer_command(TimerDelete, t, 0, nullptr, timeout); }
// Commands take effect when the timer task handles them, so this can still give the old state
// right after a start or a stop.
int kern_timer_is_active(KernTimer t) { return timer(t)->active; }
void* kern_timer_get_id(KernTimer t) { return timer(t)->id; }

int kern_timer_pend_function_call(KernPendedFn fn, void* arg1, uint32_t arg2, uint32_t timeout) {
    return timer_command(TimerPend, arg1, arg2, fn, timeout);
}

int kern_timer_pend_function_call_from_isr(KernPendedFn fn, void* arg1, uint32_t arg2, int* woken) {
    TimerMessage m = {TimerPend, arg2, arg1, fn};
    return kern_queue_send_from_isr(g_timer_queue, &m, woken);
}

} // extern "C"

namespace {

void timer_unlink(TimerImpl* t) {
    for(TimerImpl** p = &g_active_timers; *p; p = &(*p)->next)
        if(*p == t) {
            *p = t->next;
            break;
        }
    t->active = false;
}

void timer_arm(TimerImpl* t, uint32_t expiry) {
    // Starting an active timer again moves it, since it may be on the list just once.
    if(t->active) timer_unlink(t);
    t->expiry = expiry;
    t->active = true;
    TimerImpl** p = &g_active_timers;
    while(*p && tick_reached(expiry, (*p)->expiry)) p = &(*p)->next;
    t->next = *p;
    *p = t;
}

void timer_handle(const TimerMessage& m) {
    TimerImpl* t = static_cast<TimerImpl*>(m.target);
    switch(m.cmd) {
    case TimerStart: timer_arm(t, m.value + t->period); break;
    case TimerChangePeriod:
        t->period = m.value;
        // The new period counts from the handling of the command, and a stopped timer is started
        // by it.
        timer_arm(t, g_tick + t->period);
        break;
    case TimerStop:
    case TimerDelete:
        // Stop and delete do the same: the timer leaves the list and its storage stays with the
        // caller.
        if(t->active) timer_unlink(t);
        break;
    case TimerPend: m.fn(m.target, m.value); break;
    default: KASSERT(false);
    }
}

void timer_fire_due() {
    while(g_active_timers && tick_reached(g_tick, g_active_timers->expiry)) {
        TimerImpl* t = g_active_timers;
        uint32_t due = t->expiry;
        timer_unlink(t);
        // Rearmed from the time it was due, not from now, so lateness does not add up. With expiry
        // 100, period 10 and tick 125, the loop fires for 100, 110 and 120 and leaves 130.
        if(t->auto_reload) timer_arm(t, due + t->period);
        t->callback(reinterpret_cast<KernTimer>(t));
    }
}

} // namespace

extern "C" {

void kern_port_timer_task(void* arg) {
    (void)arg;
    for(;;) {
        timer_fire_due();
        uint32_t wait = KERN_WAIT_FOREVER;
        if(g_active_timers) {
            uint32_t left = g_active_timers->expiry - g_tick;
            // A timer may have become due since timer_fire_due looked. The signed test turns a
            // difference that has gone below zero into no wait instead of a very long one.
            wait = int32_t(left) <= 0 ? 0 : left;
        }
        TimerMessage m;
        if(wait == 0) {
            while(kern_queue_receive(g_timer_queue, &m, 0)) timer_handle(m);
            continue;
        }
        // Sleeps until a command arrives or the earliest timer is due. Either way the loop works
        // out the next wait afresh, since a command may have changed the list's head.
        if(kern_queue_receive(g_timer_queue, &m, wait)) timer_handle(m);
    }
}

// ---- Critical sections and interrupt masking ---------------------------------------------------

void kern_enter_critical(void) {
    // Masking comes before the count, so no kernel interrupt can come between the two.
    kern_port_raise_basepri();
    g_critical_nesting++;
}

void kern_exit_critical(void) {
    KASSERT(g_critical_nesting > 0);
    // The outermost exit lifts the mask altogether instead of restoring an earlier one, so these
    // pairs belong in task code; interrupt handlers use the mask calls below, which hand the
    // earlier value back.
    if(--g_critical_nesting == 0) kern_port_set_basepri(0);
}

uint32_t kern_mask_interrupts_from_isr(void) { return kern_port_raise_basepri(); }
void kern_unmask_interrupts_from_isr(uint32_t previous) { kern_port_set_basepri(previous); }
void kern_disable_interrupts(void) { kern_port_disable_irq(); }
void kern_enable_interrupts(void) { kern_port_enable_irq(); }
int kern_interrupts_masked(void) { return kern_port_masked(); }
int kern_in_isr(void) { return kern_port_ipsr() != 0; }
uint32_t kern_active_exception(void) { return kern_port_ipsr(); }

// ---- Time --------------------------------------------------------------------------------------

uint32_t kern_tick_count(void) { return g_tick; }

static uint32_t g_tick_interrupts;

void kern_tick_interrupt(void) {
    Lock lock;
    g_tick_interrupts++;
    uint32_t now = g_tick + 1;
    g_tick = now;
    while(g_delayed && tick_reached(now, g_delayed->wake_tick)) make_ready(g_delayed, Wake::Timeout);
    // Time slice among equals, and the timer task when a timer is due.
    Tcb* cur = kern_port_current;
    // Head and tail differ when at least two tasks share the priority. A task without an equal
    // keeps the CPU.
    if(g_ready[cur->priority].head != g_ready[cur->priority].tail) {
        ready_remove(cur);
        ready_push(cur, false);
        request_switch();
    }
}

uint32_t kern_tick_interrupts(void) { return g_tick_interrupts; }
uint64_t kern_time_ns(void) { return uint64_t(g_tick) * KERN_TICK_NS; }
uint32_t kern_cycle_counter(void) { return kern_port_cycle_counter(); }

void kern_busy_wait_ns(uint64_t ns) {
    // The clock is first reduced to cycles per microsecond: at 160 MHz, 500 ns give 500 * 160 /
    // 1000 = 80 cycles. Fractions are dropped.
    uint64_t cycles = ns * (kern_port_cpu_hz / 1000000u) / 1000u;
    uint32_t start = kern_port_cycle_counter();
    // The difference from the start value stays right when the 32-bit counter wraps, for waits
    // shorter than 2^32 cycles.
    while(kern_port_cycle_counter() - start < cycles) {
    }
}

void kern_wait_for_interrupt(void) { kern_port_wfi(); }

} // extern "C"
