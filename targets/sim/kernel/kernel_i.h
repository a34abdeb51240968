// Internals shared by the simulated kernel's files: the task control block, wait lists, the
// kernel lock, and the few pieces of scheduler, clock and interrupt state that several of them use.
//
// Every task is a fiber with a stack of its own, and all of them run on the host thread that
// started the scheduler: a task switch is a stack switch, and only the task in g_current runs.
// g_lock guards the kernel's state against the host threads outside the kernel (a pseudo-terminal
// bridge) that schedule events. Unless a comment says otherwise, the functions below are called
// with g_lock held.
#pragma once

#include "kernel/kernel_sim.h"
#include "kernel/fiber.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kern {

constexpr size_t kHostStackSize = 1024 * 1024;
constexpr uint64_t kNever = UINT64_MAX;

enum class Wake { None, Signal, Timeout };

struct WaitList;
struct MutexImpl;

struct Tcb {
    char name[24] = {};
    uint32_t base_priority = 0;
    uint32_t priority = 0;
    KernTaskState state = KernTaskReady;
    KernTaskFn fn = nullptr;
    void* arg = nullptr;
    KernStaticTask* storage = nullptr;
    uint32_t stack_words = 0;
    void* tls[KERN_TLS_SLOTS] = {};
    uint32_t notify_value[KERN_NOTIFY_WORDS] = {};
    bool notify_pending[KERN_NOTIFY_WORDS] = {};
    int notify_waiting = -1;
    // Blocking.
    WaitList* waiting_on = nullptr;
    const char* waiting_what = nullptr;
    const void* waiting_object = nullptr;
    uint64_t wake_at = kNever;
    uint64_t seq = 0;
    Wake wake = Wake::None;
    // Wait details for event groups.
    uint32_t eg_bits = 0;
    bool eg_all = false;
    bool eg_clear = false;
    uint32_t eg_result = 0;
    // Mutexes held (for priority inheritance).
    std::vector<MutexImpl*> held;
    // Ready list links (see ReadyList) and the place in the time-out heap.
    Tcb* ready_prev = nullptr;
    Tcb* ready_next = nullptr;
    bool in_ready = false;
    size_t timeout_index = SIZE_MAX;
    // Host side: the fiber the task runs on.
    Fiber fiber;
    uintptr_t stack_top = 0;
    size_t max_stack_used = 0;
    uint32_t critical_nesting = 0;
};

struct WaitList {
    std::vector<Tcb*> tasks; // highest priority first, first come among equals
    void insert(Tcb* t) {
        auto it = std::find_if(tasks.begin(), tasks.end(),
                               [&](Tcb* o) { return o->priority < t->priority; });
        tasks.insert(it, t);
    }
    void remove(Tcb* t) {
        auto it = std::find(tasks.begin(), tasks.end(), t);
        if(it != tasks.end()) tasks.erase(it);
    }
    void resort(Tcb* t) {
        remove(t);
        insert(t);
    }
};

struct MutexImpl {
    bool recursive = false;
    Tcb* holder = nullptr;
    uint32_t depth = 0;
    WaitList takers;
};

// A caller's Kern* storage block holds a pointer to the kernel's object built for it.
template <typename T> T*& impl_slot(void* storage) { return *reinterpret_cast<T**>(storage); }
template <typename T> T* impl(void* storage) { return *reinterpret_cast<T**>(storage); }

inline Tcb* tcb_of(KernTask t) { return t ? impl<Tcb>(t) : nullptr; }
inline KernTask handle_of(Tcb* t) { return t ? reinterpret_cast<KernTask>(t->storage) : nullptr; }

// ---- The kernel lock -------------------------------------------------------------------------

// A futex word (0 free, 1 held, 2 held with sleepers) and its owner thread. Recursive for its
// owner, so that a failed kernel assertion can run the crash routine (which calls back into the
// kernel) while the lock is held. All tasks run on one host thread, so the lock matters only once
// a host thread outside the kernel exists (a pseudo-terminal bridge that schedules events): until
// then it is a nesting count and costs no atomic operation.
class KernelLock {
public:
    // Called on the kernel's thread before another host thread may call in.
    void make_shared();
    __attribute__((always_inline)) void lock() {
        if(!shared_.load(std::memory_order_relaxed)) {
            depth_++;
            return;
        }
        lock_shared();
    }
    __attribute__((always_inline)) void unlock() {
        if(--depth_) return;
        if(shared_.load(std::memory_order_relaxed)) unlock_shared();
    }

private:
    __attribute__((noinline)) void lock_shared();
    __attribute__((noinline)) void unlock_shared();
    void lock_contended();
    std::atomic<uint32_t> word_{0};
    std::atomic<uintptr_t> owner_{0};
    std::atomic<bool> shared_{false};
    uint32_t depth_ = 0;
};
extern KernelLock g_lock;

// Holds the kernel lock for a scope; unlock() and lock() let it go and take it again inside.
class Lock {
public:
    explicit Lock(KernelLock& m) : m_(m) { m_.lock(); }
    ~Lock() {
        if(owns_) m_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() {
        m_.lock();
        owns_ = true;
    }
    void unlock() {
        owns_ = false;
        m_.unlock();
    }

private:
    KernelLock& m_;
    bool owns_ = true;
};

inline void kernel_assert(bool ok, const char* file, int line) {
    if(!ok) kern_app_assert_failed(file, line);
}
#define KASSERT(cond) kern::kernel_assert((cond), __FILE__, __LINE__)

// ---- Scheduler (sched.cpp) -------------------------------------------------------------------

extern Tcb* g_current;
extern std::vector<Tcb*> g_tasks; // every task that exists, in creation order
extern Tcb* g_idle;
extern KernSchedulerState g_sched;
// A switch that the rules did not allow when it fell due; taken once they do.
extern bool g_yield_pending;
// The task running on this host thread (nullptr on a host thread outside the kernel).
extern constinit thread_local Tcb* t_self;
extern std::atomic<int> g_exit_request; // the code kern_request_exit asked for; 0: none
extern int g_hang_code; // exit code of a hang, and of a host stack that cannot be made

// The ready tasks of one priority, in the order they run: a list through the tasks themselves.
struct ReadyList {
    Tcb* head = nullptr;
    Tcb* tail = nullptr;
    bool empty() const { return head == nullptr; }
    Tcb* front() const { return head; }
    void push_back(Tcb* t) {
        t->ready_prev = tail;
        t->ready_next = nullptr;
        (tail ? tail->ready_next : head) = t;
        tail = t;
        t->in_ready = true;
    }
    void push_front(Tcb* t) {
        t->ready_prev = nullptr;
        t->ready_next = head;
        (head ? head->ready_prev : tail) = t;
        head = t;
        t->in_ready = true;
    }
    void remove(Tcb* t) {
        if(!t->in_ready) return;
        (t->ready_prev ? t->ready_prev->ready_next : head) = t->ready_next;
        (t->ready_next ? t->ready_next->ready_prev : tail) = t->ready_prev;
        t->ready_prev = t->ready_next = nullptr;
        t->in_ready = false;
    }
};
extern ReadyList g_ready[KERN_MAX_PRIORITIES];
extern uint32_t g_ready_mask; // bit p set while g_ready[p] is not empty

inline void make_ready(Tcb* t, bool front = false) {
    KASSERT(!t->in_ready);
    t->state = KernTaskReady;
    if(front)
        g_ready[t->priority].push_front(t);
    else
        g_ready[t->priority].push_back(t);
    g_ready_mask |= 1u << t->priority;
}

inline void remove_ready(Tcb* t) {
    auto& q = g_ready[t->priority];
    q.remove(t);
    if(q.empty()) g_ready_mask &= ~(1u << t->priority);
}

inline Tcb* highest_ready() {
    static_assert(KERN_MAX_PRIORITIES <= 32, "one mask bit per priority");
    if(!g_ready_mask) return nullptr;
    return g_ready[31 - __builtin_clz(g_ready_mask)].front();
}

// Records how deep the running task's host stack has been used (for the watermark).
inline void note_stack() {
    Tcb* t = t_self;
    if(!t || !t->stack_top) return;
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if(here < t->stack_top) t->max_stack_used = std::max(t->max_stack_used, size_t(t->stack_top - here));
}

Tcb* create_task(KernTaskFn fn, const char* name, uint32_t stack_words, void* arg, uint32_t prio,
                 KernStaticTask* storage);
// Ends a task's wait (signal or timeout) and makes it ready.
void unblock(Tcb* t, Wake why);
// Hands the CPU to `next` and returns when the caller's task is current again.
void switch_to(Tcb* next, Lock& lk);
// A context switch is taken only outside interrupts, critical sections and interrupt masking
// (the switch itself is an interrupt), and while the scheduler is not suspended.
bool switch_allowed();
// Switches to a higher-priority ready task when the rules allow it now; otherwise remembers it.
void reschedule(Lock& lk);
// Blocks the current task on `list` (nullptr: a plain delay) until it is woken or the deadline
// passes; `what` and `obj` name the wait in the hang report. A task waiting for a mutex passes
// its holder, whose priority then follows the waiters'.
Wake block_current(Lock& lk, WaitList* list, uint64_t deadline, const char* what, const void* obj,
                   Tcb* inherit_to = nullptr);

// From an interrupt handler: when `woken_task` (may be nullptr) outranks the interrupted task,
// sets *woken (when given) and asks for the switch that the handler's return then takes.
inline void isr_note_woken(const Tcb* woken_task, int* woken) {
    if(woken_task && g_current && woken_task->priority > g_current->priority) {
        if(woken) *woken = 1;
        g_yield_pending = true;
    }
}

// ---- Tasks (task.cpp) ------------------------------------------------------------------------

// Recomputes a holder's priority from its base and the waiters of the mutexes it holds.
void update_inherited(Tcb* t);
// One line per task: its name, priority, state and what it waits on.
void describe_tasks(void (*line)(const char* text, void* ctx), void* ctx);

// ---- Interrupts and critical sections (irq.cpp) ----------------------------------------------

extern bool g_primask;
extern uint32_t g_basepri;
extern uint32_t g_isr_nesting;
extern bool g_in_event; // a timed event's function is running
// Interrupts are held back: the processor's masks, or the running task's critical section.
inline bool interrupts_held() {
    return g_primask || g_basepri || (g_current && g_current->critical_nesting);
}
// Runs every pending, enabled interrupt that may be taken now, then a switch left pending.
void deliver_irqs(Lock& lk);

// ---- Virtual time and events (time.cpp) ------------------------------------------------------

// Virtual time. Only the kernel's thread changes it; other host threads may read it.
extern std::atomic<uint64_t> g_now;
inline uint64_t now_ns() { return g_now.load(std::memory_order_relaxed); }
inline uint64_t tick_of(uint64_t ns) { return ns / KERN_TICK_NS; }
inline uint64_t now_tick() { return tick_of(g_now.load(std::memory_order_relaxed)); }

inline uint64_t deadline_after(uint32_t ticks) {
    if(ticks == KERN_WAIT_FOREVER) return kNever;
    return (now_tick() + ticks) * KERN_TICK_NS;
}

// Waiting is impossible for a zero time-out, a passed deadline, and before the scheduler runs.
inline bool cannot_block(uint32_t timeout, uint64_t deadline) {
    return timeout == 0 || now_ns() >= deadline || g_sched == KernSchedulerNotStarted;
}

// Puts a task waiting until `deadline` on the time-out heap, after earlier waits of that deadline.
void timeout_add(Tcb* t, uint64_t deadline);
// Takes a task off the time-out heap, when it is on it.
void clear_timeout(Tcb* t);
// Anchors the wall-clock pacing at the scheduler's start.
void pace_start();
// One pass of the idle task's loop while no task is ready.
void idle_step(Lock& lk);

// ---- Timer service (timers.cpp) --------------------------------------------------------------

// Makes the timer task's command queue (without the kernel lock), then runs on "TimersSrv".
void timer_service_create_queue();
void timer_service_main(void*);

} // namespace kern
