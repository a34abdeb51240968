// The simulated kernel: one CPU, strict priorities, virtual time.
//
// Every task is a fiber with a stack of its own, and all of them run on the host thread that
// started the scheduler: a task switch is a stack switch, and only the task in g_current runs.
// g_lock guards the kernel's state against the host threads outside the kernel (a pseudo-terminal
// bridge) that schedule events. Virtual time moves only in advance_to(): from the idle task when
// everything is blocked, and from busy waits.
#include "kernel/kernel_sim.h"
#include "kernel/fiber.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Host stack size of a task's fiber, in bytes. The stack_words a task is created with is merely
// recorded, so kern_task_stack_watermark measures against this size.
constexpr size_t kHostStackSize = 1024 * 1024;
// Means no deadline and no event due. As the largest uint64_t it loses every std::min in next_due,
// and clear_timeout reads it in wake_at as a sign that the task is not in the time-out heap.
constexpr uint64_t kNever = UINT64_MAX;
// How far virtual time moves when the cycle counter is read twice at the same instant. Without it,
// a loop that polls the counter for elapsed time would spin forever, since running code does not
// move the clock by itself.
constexpr uint64_t kBusyQuantumNs = 1000;

// Why a wait ended. block_current sets None before it switches away, and None is still there when
// a blocked task was suspended and later resumed. The queue and semaphore loops treat that like a
// signal and try again.
enum class Wake { None, Signal, Timeout };

struct WaitList;

// State of one task. While the task runs it is in no ready list. While it is blocked it may sit in
// one wait list and in the time-out heap at once, and unblock takes it out of both. The object
// lives on the heap, and the caller's static storage holds a pointer to it.
struct Tcb {
    char name[24] = {};
    uint32_t base_priority = 0;
    // Effective priority: base_priority, or the priority of the best waiter on a held mutex if
    // that is higher. It also selects the ready list, so a ready task must leave its list before
    // this value changes.
    uint32_t priority = 0;
    KernTaskState state = KernTaskReady;
    KernTaskFn fn = nullptr;
    void* arg = nullptr;
    KernStaticTask* storage = nullptr;
    uint32_t stack_words = 0;
    void* tls[KERN_TLS_SLOTS] = {};
    uint32_t notify_value[KERN_NOTIFY_WORDS] = {};
    bool notify_pending[KERN_NOTIFY_WORDS] = {};
    // Index of the notification word the task is blocked on, or -1. A notification to another
    // index stays pending and does not wake the task.
    int notify_waiting = -1;
    // Blocking.
    WaitList* waiting_on = nullptr;
    const char* waiting_what = nullptr;
    const void* waiting_object = nullptr;
    // Absolute virtual time in ns at which the wait ends. It is a heap key, so it must not change
    // while the task is in g_timeouts.
    uint64_t wake_at = kNever;
    // Taken from g_seq when a timed wait begins. It breaks ties between equal deadlines, so the
    // order of wake-ups is the same in every run.
    uint64_t seq = 0;
    Wake wake = Wake::None;
    // Wait details for event groups.
    uint32_t eg_bits = 0;
    bool eg_all = false;
    bool eg_clear = false;
    uint32_t eg_result = 0;
    // Mutexes held (for priority inheritance).
    std::vector<struct MutexImpl*> held;
    // Ready list links (see ReadyList) and the place in the time-out heap.
    Tcb* ready_prev = nullptr;
    Tcb* ready_next = nullptr;
    bool in_ready = false;
    size_t timeout_index = SIZE_MAX;
    // Host side: the fiber the task runs on.
    Fiber fiber;
    // Address near the top of the fiber's stack, stored by task_entry. It is 0 until the task
    // first runs, and note_stack then measures nothing.
    uintptr_t stack_top = 0;
    size_t max_stack_used = 0;
    // Depth of the task's critical sections. It belongs to the task and not to the CPU, but the
    // task cannot be switched out while it is above 0, so the running task's count is the one that
    // masks.
    uint32_t critical_nesting = 0;
};

struct WaitList {
    std::vector<Tcb*> tasks; // highest priority first, first come among equals
    // Places the task before the first waiter of lower priority. With waiters of priority 5, 3, 3,
    // a new 4 goes between the 5 and the first 3, and a new 3 goes to the end.
    void insert(Tcb* t) {
        auto it = std::find_if(tasks.begin(), tasks.end(),
                               [&](Tcb* o) { return o->priority < t->priority; });
        tasks.insert(it, t);
    }
    // Does nothing when the task is not in the list.
    void remove(Tcb* t) {
        auto it = std::find(tasks.begin(), tasks.end(), t);
        if(it != tasks.end()) tasks.erase(it);
    }
    // Call after a waiter's priority has changed. The task goes behind waiters of equal priority,
    // even those that came later.
    void resort(Tcb* t) {
        remove(t);
        insert(t);
    }
};

// A ring of fixed-size items in the caller's buffer. The oldest item is at head and the next free
// slot is (head + count) % length. With length 4, head 3 and count 2, the items are in slots 3 and
// 0, and the next one goes to slot 1.
struct QueueImpl {
    uint32_t length = 0, item_size = 0;
    uint8_t* buffer = nullptr;
    uint32_t head = 0, count = 0;
    WaitList senders, receivers;
};

struct SemaphoreImpl {
    uint32_t max = 1, count = 0;
    WaitList takers;
};

// holder and depth go together: depth counts the nested takes of the holder and means nothing
// while holder is null. A mutex with a holder is also in that task's held list, which is where
// update_inherited looks for waiters.
struct MutexImpl {
    bool recursive = false;
    Tcb* holder = nullptr;
    uint32_t depth = 0;
    WaitList takers;
};

struct EventGroupImpl {
    uint32_t bits = 0;
    WaitList waiters;
};

// A byte ring that indexes modulo size + 1 but holds at most size bytes. With size 4, head 3 and
// count 3, the bytes are at 3, 4 and 0, and the next write goes to index 1.
struct StreamBufferImpl {
    size_t size = 0, trigger = 1;
    uint8_t* buffer = nullptr; // size + 1 bytes
    size_t head = 0, count = 0;
    WaitList senders, receivers;
};

struct TimerImpl {
    char name[24] = {};
    uint32_t period = 0;
    bool auto_reload = false;
    void* id = nullptr;
    KernTimerFn callback = nullptr;
    KernStaticTimer* handle = nullptr;
    bool active = false;
    // Absolute 64-bit tick of the next expiry. It is the sort key of g_active_timers, so
    // timer_insert must run again after it changes.
    uint64_t expiry_tick = 0;
};

// A handle is the address of the caller's static storage, whose first word holds the pointer to
// the heap object. Creating an object writes that word and deleting it writes null, so the storage
// must stay in place as long as the handle is used.
template <typename T> T*& impl_slot(void* storage) { return *reinterpret_cast<T**>(storage); }
template <typename T> T* impl(void* storage) { return *reinterpret_cast<T**>(storage); }

// Gives null for a null handle and also for the handle of a deleted task, whose slot was cleared.
// kern_task_state relies on this to report a deleted task.
Tcb* tcb_of(KernTask t) { return t ? impl<Tcb>(t) : nullptr; }
KernTask handle_of(Tcb* t) { return t ? reinterpret_cast<KernTask>(t->storage) : nullptr; }

struct Event {
    KernEventFn fn;
    void* ctx;
    bool watch; // does not keep an idle system alive
};

// FUTEX_WAIT sleeps only if the word still equals value, so a release that happens just before the
// call is not missed. The result is ignored by the callers, which test the word again.
long futex(std::atomic<uint32_t>* addr, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, value, nullptr, nullptr, 0);
}

// The kernel lock: a futex word (0 free, 1 held, 2 held with sleepers) and its owner thread.
// Recursive for its owner, so that a failed kernel assertion can run the crash routine (which
// calls back into the kernel) while the lock is held. All tasks run on one host thread, so the
// lock matters only once a host thread outside the kernel exists (a pseudo-terminal bridge that
// schedules events): until then it is a nesting count and costs no atomic operation.
thread_local char t_lock_token;
class KernelLock {
public:
    // Called on the kernel's thread before another host thread may call in.
    void make_shared() {
        // The change is one way: once shared, the lock does not go back to plain counting.
        if(shared_.load(std::memory_order_relaxed)) return;
        if(depth_ > 0) { // held now: the holder becomes the owner of the real lock
            word_.store(1, std::memory_order_relaxed);
            owner_.store(reinterpret_cast<uintptr_t>(&t_lock_token), std::memory_order_relaxed);
        }
        // Stored last, after the word and the owner describe the present holder, so that a thread
        // that takes the real lock finds it held if it is held.
        shared_.store(true, std::memory_order_release);
    }
    __attribute__((always_inline)) void lock() {
        if(!shared_.load(std::memory_order_relaxed)) {
            depth_++;
            return;
        }
        lock_shared();
    }
    __attribute__((always_inline)) void unlock() {
        // Only the outermost unlock releases. A task switch therefore needs the caller to hold
        // exactly one level, or the lock would still count as held in the next task.
        if(--depth_) return;
        if(shared_.load(std::memory_order_relaxed)) unlock_shared();
    }

private:
    __attribute__((noinline)) void lock_shared() {
        uintptr_t self = reinterpret_cast<uintptr_t>(&t_lock_token);
        // A relaxed read is enough: the owner equals our own token only if this very thread stored
        // it, and another thread's value merely has to differ.
        if(owner_.load(std::memory_order_relaxed) == self) {
            depth_++;
            return;
        }
        uint32_t c = 0;
        if(!word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) lock_contended();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    __attribute__((noinline)) void unlock_shared() {
        // Cleared before the word is released. In the other order, the next holder could store its
        // token first and have it wiped here, and its nested lock() would then wait for itself.
        owner_.store(0, std::memory_order_relaxed);
        // The value 2 says that a thread may be asleep on the word. With 1 there is no sleeper and
        // the system call is saved.
        if(word_.exchange(0, std::memory_order_release) == 2) futex(&word_, FUTEX_WAKE_PRIVATE, 1);
    }
    // Spins for a short time and then sleeps. The sleeping path takes the lock with 2 and not 1,
    // since it cannot know whether others still sleep. The cost is at most one needless wake at
    // the next release.
    void lock_contended() {
        for(int i = 0; i < 200; i++) {
            uint32_t c = 0;
            if(word_.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
            __builtin_ia32_pause();
        }
        while(word_.exchange(2, std::memory_order_acquire) != 0) futex(&word_, FUTEX_WAIT_PRIVATE, 2);
    }
    std::atomic<uint32_t> word_{0};
    std::atomic<uintptr_t> owner_{0};
    std::atomic<bool> shared_{false};
    uint32_t depth_ = 0;
};
KernelLock g_lock;
// The task that owns the simulated CPU. It is null until the scheduler starts, which many
// functions use to tell the start-up context from a task.
Tcb* g_current = nullptr;
std::vector<Tcb*> g_tasks;
// The ready tasks of one priority, in the order they run: a list through the tasks themselves.
struct ReadyList {
    // The links live in the Tcb, so a task can be in one ready list at a time. make_ready asserts
    // this before it links a task.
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
    // Used for a task that loses the CPU without having used up its turn, so that it runs again
    // before its equals.
    void push_front(Tcb* t) {
        t->ready_prev = nullptr;
        t->ready_next = head;
        (head ? head->ready_prev : tail) = t;
        head = t;
        t->in_ready = true;
    }
    void remove(Tcb* t) {
        // Makes removal harmless for a task that is running, blocked or suspended, so callers need
        // not check the state first.
        if(!t->in_ready) return;
        (t->ready_prev ? t->ready_prev->ready_next : head) = t->ready_next;
        (t->ready_next ? t->ready_next->ready_prev : tail) = t->ready_prev;
        t->ready_prev = t->ready_next = nullptr;
        t->in_ready = false;
    }
};
ReadyList g_ready[KERN_MAX_PRIORITIES];
uint32_t g_ready_mask = 0; // bit p set while g_ready[p] is not empty

// Tasks waiting with a deadline: a binary min-heap on (wake_at, seq), so that equal deadlines
// end in the order the waits began. Every task knows its index, so a wait that ends early leaves
// the heap at once.
std::vector<Tcb*> g_timeouts;
// Strict order with no equal pairs, since seq values are unique. Two tasks due at 5000 ns with seq
// 7 and 8 end in that order.
bool timeout_before(const Tcb* a, const Tcb* b) {
    return a->wake_at != b->wake_at ? a->wake_at < b->wake_at : a->seq < b->seq;
}
// The one place that writes a heap slot during a sift, so that timeout_index always matches the
// slot. timeout_remove depends on this to find a task without a search.
void timeout_place(size_t i, Tcb* t) {
    g_timeouts[i] = t;
    t->timeout_index = i;
}
// Moves the entry at i up, then down, until the heap order holds. Both directions are needed after
// a removal, because the last entry put into the hole may come before its new parent or after its
// new children. The parent of slot 5 is slot 2, whose children are 5 and 6.
void timeout_sift(size_t i) {
    Tcb* t = g_timeouts[i];
    while(i > 0 && timeout_before(t, g_timeouts[(i - 1) / 2])) {
        timeout_place(i, g_timeouts[(i - 1) / 2]);
        i = (i - 1) / 2;
    }
    for(;;) {
        size_t child = 2 * i + 1;
        if(child >= g_timeouts.size()) break;
        if(child + 1 < g_timeouts.size() && timeout_before(g_timeouts[child + 1], g_timeouts[child])) child++;
        if(!timeout_before(g_timeouts[child], t)) break;
        timeout_place(i, g_timeouts[child]);
        i = child;
    }
    timeout_place(i, t);
}
void timeout_insert(Tcb* t) {
    g_timeouts.push_back(t);
    timeout_sift(g_timeouts.size() - 1);
}
// The task must be in the heap. The last entry fills the hole and is sifted from there; when the
// task is itself the last entry, popping it is all there is to do.
void timeout_remove(Tcb* t) {
    size_t i = t->timeout_index;
    t->timeout_index = SIZE_MAX;
    Tcb* last = g_timeouts.back();
    g_timeouts.pop_back();
    if(last != t) {
        g_timeouts[i] = last;
        timeout_sift(i);
    }
}
// Pending events: a min-heap on (at, id), so that events due at the same time run in the order
// they were scheduled. A cancelled event stays in the heap, marked dead in g_event_live (indexed
// by id - g_event_live_base), and is dropped when it reaches the top.
struct HeapEvent {
    uint64_t at;
    uint64_t id;
    Event ev;
    // Used with std::greater, which turns the standard library's max-heap into a min-heap:
    // g_events.front() is the earliest event. Every heap call must pass the same comparison.
    bool operator>(const HeapEvent& o) const { return at != o.at ? at > o.at : id > o.id; }
};
std::vector<HeapEvent> g_events;
// Live flags of the ids from g_event_live_base on, starting at g_event_live[g_event_live_head]:
// 0 dead, 1 live, 2 live watch event.
std::vector<uint8_t> g_event_live;
// Dead flags before this index are skipped and not erased at once, which keeps the retirement of
// the oldest event cheap.
size_t g_event_live_head = 0;
// Id that belongs to the flag at g_event_live_head. With base 10 and head 3, the flag of id 12 is
// g_event_live[5].
uint64_t g_event_live_base = 1;
size_t event_live_count() { return g_event_live.size() - g_event_live_head; }
// Pending events that are not watch events: with none (and no timeout), an idle system hangs.
size_t g_alive_events = 0;
uint64_t g_seq = 1;
uint64_t g_event_seq = 1;
// Virtual time. Only the kernel's thread changes it; other host threads may read it.
std::atomic<uint64_t> g_now{0};
inline uint64_t now_ns() { return g_now.load(std::memory_order_relaxed); }
inline void set_now(uint64_t ns) { g_now.store(ns, std::memory_order_release); }
// Instant of the last counter read. The start value matches no real time, so the first read does
// not count as a repeat.
uint64_t g_last_cycle_read = kNever;
KernSchedulerState g_sched = KernSchedulerNotStarted;
uint32_t g_suspend_depth = 0;
// A switch was wanted while the rules forbade it. deliver_irqs acts on it once interrupts can be
// delivered again.
bool g_yield_pending = false;
bool g_primask = false;
bool g_in_event = false;
// A nesting count of interrupt masks, not a priority level: any value above 0 holds back all
// exceptions and task switches.
uint32_t g_basepri = 0;
uint32_t g_isr_nesting = 0;
uint32_t g_active_exception = 0;
bool g_irq_enabled[KERN_EXCEPTIONS] = {};
bool g_irq_pending[KERN_EXCEPTIONS] = {};
// Bit e set while exception e is both pending and enabled.
constexpr uint32_t kIrqWords = (KERN_EXCEPTIONS + 63) / 64;
uint64_t g_irq_ready[kIrqWords] = {};
// Must follow each change to the pending or enabled flag of an exception, since deliver_irqs looks
// at the ready words alone. Exception 70, for example, is bit 6 of word 1.
void irq_refresh(uint32_t exc) {
    uint64_t bit = uint64_t(1) << (exc % 64);
    if(g_irq_pending[exc] && g_irq_enabled[exc])
        g_irq_ready[exc / 64] |= bit;
    else
        g_irq_ready[exc / 64] &= ~bit;
}
KernIsrDispatch g_dispatch = nullptr;
double g_realtime = 0;
// Wall-clock and virtual time at the start of the scheduler. pace measures both from here, so
// rounding in one wait does not add up over many.
std::chrono::steady_clock::time_point g_wall_anchor;
uint64_t g_virt_anchor = 0;
int g_external_sources = 0;
std::condition_variable_any g_external_cv;
int g_hang_code = 5;
bool g_hang_reported = false;
int g_halt_code = 3;
Tcb* g_idle = nullptr;
Tcb* g_timer_task = nullptr;
std::vector<std::pair<void (*)(int, void*), void*>> g_exit_hooks;
std::atomic<bool> g_exiting{false};
std::atomic<int> g_exit_request{0};
// The task whose fiber runs on this host thread. It stays null on host threads outside the kernel,
// so t_self == g_current tells whether the caller is the running task.
thread_local Tcb* t_self = nullptr;
// Holder of mutexes taken before the scheduler starts (the reset context).
KernStaticTask g_boot_storage;
Tcb* g_boot_tcb = nullptr;
Tcb* mutex_owner_self() {
    if(g_current) return g_current;
    if(!g_boot_tcb) {
        g_boot_tcb = new Tcb();
        std::snprintf(g_boot_tcb->name, sizeof(g_boot_tcb->name), "main");
        g_boot_tcb->storage = &g_boot_storage;
        impl_slot<Tcb>(&g_boot_storage) = g_boot_tcb;
    }
    return g_boot_tcb;
}

// Timer service state.
KernStaticQueue g_timer_queue_storage;
KernQueue g_timer_queue = nullptr;
std::vector<TimerImpl*> g_active_timers;

enum class TimerCmd : uint8_t { Start, Stop, ChangePeriod, Delete, Pend };
// Travels through the timer queue as plain bytes copied with memcpy, so its members must stay
// trivially copyable.
struct TimerMessage {
    TimerCmd cmd;
    TimerImpl* timer;
    uint64_t tick;
    uint32_t value;
    KernPendedFn fn;
    void* arg1;
};

// Holds the kernel lock for a scope; unlock() and lock() let it go and take it again inside.
class Lock {
public:
    explicit Lock(KernelLock& m) : m_(m) { m_.lock(); }
    ~Lock() {
        // The scope may have let go of the lock early, as kern_task_delay does before it yields,
        // and must not release it twice.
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

// The condition is an ordinary argument, so KASSERT evaluates it in every build.
void kernel_assert(bool ok, const char* file, int line) {
    if(!ok) kern_app_assert_failed(file, line);
}
#define KASSERT(cond) kernel_assert((cond), __FILE__, __LINE__)

uint64_t tick_of(uint64_t ns) { return ns / KERN_TICK_NS; }
uint64_t now_tick() { return tick_of(g_now.load(std::memory_order_relaxed)); }
// Cycles of the core clock at `ns`, modulo 2^32: ns * KERN_CPU_HZ / 10^9 with the fraction
// reduced, so that the usual case needs no 128-bit division.
uint32_t cycles_at(uint64_t ns) {
    constexpr uint64_t g = std::gcd(uint64_t(KERN_CPU_HZ), uint64_t(1000000000u));
    constexpr uint64_t num = KERN_CPU_HZ / g, den = 1000000000u / g;
    // While the product fits in 64 bits the reduced fraction gives the exact quotient. Beyond that
    // the 128-bit form gives the same result more slowly.
    if(ns <= UINT64_MAX / num) return uint32_t(ns * num / den);
    return uint32_t((unsigned __int128)ns * KERN_CPU_HZ / 1000000000u);
}
// Waiting is impossible for a zero time-out, a passed deadline, and before the scheduler runs.
bool cannot_block(uint32_t timeout, uint64_t deadline);

// Deadlines fall on tick boundaries, counted from the start of the present tick. A wait of 3 ticks
// begun halfway through tick 10 ends when tick 13 starts, after 2.5 ticks. The sum is 64-bit, so
// it does not wrap with the 32-bit tick count.
uint64_t deadline_after(uint32_t ticks) {
    if(ticks == KERN_WAIT_FOREVER) return kNever;
    return (now_tick() + ticks) * KERN_TICK_NS;
}

// Tested by the blocking calls after their first attempt failed. A suspended scheduler is not
// covered here: block_current asserts that the scheduler is running, so such callers must pass a
// zero time-out.
bool cannot_block(uint32_t timeout, uint64_t deadline) {
    return timeout == 0 || now_ns() >= deadline || g_sched == KernSchedulerNotStarted;
}

// Samples the stack depth at the kernel call in progress. The stack grows down, so the distance
// from stack_top to this frame is the use. Deeper use between kernel calls is not seen.
void note_stack() {
    Tcb* t = t_self;
    if(!t || !t->stack_top) return;
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if(here < t->stack_top) t->max_stack_used = std::max(t->max_stack_used, size_t(t->stack_top - here));
}

bool irqs_deliverable() {
    if(g_primask || g_basepri || g_isr_nesting) return false;
    if(g_current && g_current->critical_nesting) return false;
    return true;
}

// The task must be in no ready list, and its priority must be final, since it picks the list and
// the mask bit. The back is the normal place; front keeps the turn of a task that was preempted.
void make_ready(Tcb* t, bool front = false) {
    KASSERT(!t->in_ready);
    t->state = KernTaskReady;
    if(front)
        g_ready[t->priority].push_front(t);
    else
        g_ready[t->priority].push_back(t);
    g_ready_mask |= 1u << t->priority;
}

// Uses the present priority, so it must run before the priority changes. For a task that is not
// queued the list stays as it is, and the mask bit is cleared only if the list is empty.
void remove_ready(Tcb* t) {
    auto& q = g_ready[t->priority];
    q.remove(t);
    if(q.empty()) g_ready_mask &= ~(1u << t->priority);
}

Tcb* highest_ready() {
    static_assert(KERN_MAX_PRIORITIES <= 32, "one mask bit per priority");
    if(!g_ready_mask) return nullptr;
    // The highest set bit is the highest ready priority. With tasks ready at 2 and 5 the mask is
    // 0x24, __builtin_clz gives 26, and 31 - 26 is 5. A zero mask must be caught before, as
    // __builtin_clz is undefined for 0.
    return g_ready[31 - __builtin_clz(g_ready_mask)].front();
}

void clear_timeout(Tcb* t) {
    if(t->wake_at != kNever) {
        timeout_remove(t);
        t->wake_at = kNever;
    }
}

// Ends a task's wait (signal or timeout) and makes it ready.
void unblock(Tcb* t, Wake why) {
    // A task that is already ready or was suspended is left alone, so a second wake-up cannot link
    // it into a ready list twice.
    if(t->state != KernTaskBlocked) return;
    if(t->waiting_on) t->waiting_on->remove(t);
    t->waiting_on = nullptr;
    t->notify_waiting = -1;
    clear_timeout(t);
    t->wake = why;
    // Makes the task ready but does not switch. The caller decides when to run it, by reschedule
    // or by setting g_yield_pending from an interrupt.
    make_ready(t);
}

// The host thread's own context, left when the scheduler starts and never resumed.
Fiber g_host_context;

// Hands the CPU to `next` and returns when the caller's task is current again. The lock is let
// go for the switch: the task switched in takes it again where it left off.
void switch_to(Tcb* next, Lock& lk) {
    Tcb* self = g_current;
    remove_ready(next);
    next->state = KernTaskRunning;
    // The caller may have queued itself and been chosen again. Taking it off the list and marking
    // it running is then the whole switch.
    if(next == self) return;
    g_current = next;
    lk.unlock();
    // Returns only when another task switches back to self, perhaps much later in virtual time.
    // Anything read from shared state before this call may have changed.
    fiber_switch(self ? &self->fiber : &g_host_context, &next->fiber);
    // All fibers share one host thread and so one t_self, which still names the task that ran
    // last. It must be set again before any kernel call compares it with g_current.
    t_self = self;
    kern_app_task_switched_in(handle_of(self));
    lk.lock();
}

// A context switch is taken only outside interrupts, critical sections and interrupt masking
// (the switch itself is an interrupt), and while the scheduler is not suspended.
bool switch_allowed() {
    return !g_isr_nesting && g_sched == KernSchedulerRunning && !g_primask && !g_basepri &&
           !(g_current && g_current->critical_nesting);
}

// Switches to a higher-priority ready task when the rules allow it now; otherwise remembers it.
void reschedule(Lock& lk) {
    if(g_sched == KernSchedulerNotStarted) return;
    Tcb* next = highest_ready();
    if(!next || !g_current) return;
    // Equal priority does not preempt. Equals take turns through kern_task_yield and the time
    // slice in advance_to.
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

// Blocks the current task until it is woken or the deadline passes.
void update_inherited(Tcb* t);

// The single way into a timed or untimed wait. It puts the running task into the wait list and the
// time-out heap as asked, gives the CPU away, and returns the reason of the wake-up. The caller
// must then look at its object again, except where the waker hands over the result. A null list
// means that only the deadline or a notification ends the wait.
Wake block_current(Lock& lk, WaitList* list, uint64_t deadline, const char* what, const void* obj,
                   Tcb* inherit_to = nullptr) {
    Tcb* self = g_current;
    KASSERT(self && !g_isr_nesting);
    KASSERT(g_sched == KernSchedulerRunning && !self->critical_nesting);
    self->state = KernTaskBlocked;
    self->wake = Wake::None;
    self->waiting_on = list;
    self->waiting_what = what;
    self->waiting_object = obj;
    if(list) list->insert(self);
    // Must come after the insert, because update_inherited finds the new waiter through the
    // mutex's takers list.
    if(inherit_to) update_inherited(inherit_to);
    if(deadline != kNever) {
        self->seq = g_seq++;
        self->wake_at = deadline;
        timeout_insert(self);
    }
    // Normally there is a task to run: while another task runs, the idle task stays ready at
    // priority 0.
    Tcb* next = highest_ready();
    KASSERT(next != nullptr);
    switch_to(next, lk);
    return self->wake;
}

void deliver_irqs(Lock& lk);

// Runs one exception in interrupt context on the current host thread.
void run_isr(uint32_t exc, Lock& lk) {
    // Cleared before the handler runs, so that an exception raised again inside its own handler is
    // kept and runs once more afterwards.
    g_irq_pending[exc] = false;
    irq_refresh(exc);
    uint32_t saved = g_active_exception;
    // Holds back nested delivery and task switches while the lock is free for the handler. The
    // handler's own kernel calls take the lock again.
    g_isr_nesting++;
    g_active_exception = exc;
    KernIsrDispatch d = g_dispatch;
    lk.unlock();
    if(d) d(exc);
    lk.lock();
    g_isr_nesting--;
    g_active_exception = saved;
}

// Runs due exceptions until none is left, then makes the switch they or earlier code asked for.
// The choice starts afresh after each handler, because a handler can raise, clear or enable
// exceptions. With exceptions 20 and 70 due, 20 runs first.
void deliver_irqs(Lock& lk) {
    static_assert(kIrqWords == 3, "the quick check below reads every word");
    if(!(g_irq_ready[0] | g_irq_ready[1] | g_irq_ready[2]) && !g_yield_pending) return;
    for(;;) {
        // Leaves g_yield_pending set, so the switch is not lost: the call that later lifts the
        // mask comes back here.
        if(!irqs_deliverable()) return;
        // The lowest-numbered exception that is pending and enabled.
        uint32_t exc = 0;
        for(uint32_t w = 0; w < kIrqWords; w++)
            if(g_irq_ready[w]) {
                exc = w * 64 + uint32_t(__builtin_ctzll(g_irq_ready[w]));
                break;
            }
        // 0 means that nothing was found, so exception number 0 is not dispatched.
        if(!exc) break;
        run_isr(exc, lk);
    }
    if(g_yield_pending) {
        g_yield_pending = false;
        reschedule(lk);
    }
}

bool event_live(uint64_t id) {
    return id >= g_event_live_base && id - g_event_live_base < event_live_count() &&
           g_event_live[g_event_live_head + (id - g_event_live_base)];
}

// The id must be live. Flags at the front that are now dead are dropped and the base moves with
// them: with 7, 8 and 9 live, ending 8 changes nothing else, and ending 7 then moves the base to
// 9.
void event_mark_dead(uint64_t id) {
    g_event_live[g_event_live_head + (id - g_event_live_base)] = 0;
    while(g_event_live_head < g_event_live.size() && !g_event_live[g_event_live_head]) {
        g_event_live_head++;
        g_event_live_base++;
    }
    if(g_event_live_head == g_event_live.size()) {
        g_event_live.clear();
        g_event_live_head = 0;
    } else if(g_event_live_head >= 4096 && 2 * g_event_live_head >= g_event_live.size()) {
        // Erasing moves the remaining flags, so it waits until at least 4096 dead ones make up
        // half of the vector. The cost per event stays small that way.
        g_event_live.erase(g_event_live.begin(), g_event_live.begin() + ptrdiff_t(g_event_live_head));
        g_event_live_head = 0;
    }
}

// Drops cancelled events from the top of the heap.
void event_heap_prune() {
    while(!g_events.empty() && !event_live(g_events.front().id)) {
        std::pop_heap(g_events.begin(), g_events.end(), std::greater<HeapEvent>());
        g_events.pop_back();
    }
}

// Ends the system when kern_request_exit asked for it (outside any event, with the lock released).
void exit_if_requested(Lock& lk) {
    if(int code = g_exit_request.load(std::memory_order_relaxed)) {
        lk.unlock();
        kern_exit(code);
    }
}

// Earliest moment at which something happens by itself, or kNever. It relies on both heaps having
// a valid, live entry at the front.
__attribute__((always_inline)) inline uint64_t next_due() {
    uint64_t t = kNever;
    if(!g_timeouts.empty()) t = g_timeouts.front()->wake_at;
    if(!g_events.empty()) t = std::min(t, g_events.front().at);
    return t;
}

// Processes every timeout and event due at or before `target`, in time order, then sets the
// clock to `target`. Due interrupts run; tasks made ready preempt when the rules allow.
void advance_to(uint64_t target, Lock& lk) {
    for(;;) {
        exit_if_requested(lk);
        uint64_t due = next_due();
        if(due == kNever || due > target) break;
        uint64_t before = now_ns();
        // The clock does not go back, even if the entry was already overdue when this pass began.
        if(due > before) set_now(due);
        // Time slicing: a tick passed while a task kept the CPU.
        bool tick_passed = tick_of(due) != tick_of(before);
        // A time-out goes before an event that is due at the same moment.
        if(!g_timeouts.empty() && g_timeouts.front()->wake_at <= due) {
            unblock(g_timeouts.front(), Wake::Timeout);
        } else {
            std::pop_heap(g_events.begin(), g_events.end(), std::greater<HeapEvent>());
            // Copied out before the pop, since the handler runs without the lock and may schedule
            // events, which can move the vector's storage.
            Event ev = g_events.back().ev;
            if(!ev.watch) g_alive_events--;
            // Retired before the handler runs, so a handler that tries to cancel its own event
            // gets 0.
            event_mark_dead(g_events.back().id);
            g_events.pop_back();
            event_heap_prune();
            g_in_event = true;
            lk.unlock();
            ev.fn(ev.ctx);
            lk.lock();
            g_in_event = false;
        }
        // Exceptions that the event raised were only marked pending, because g_in_event was set.
        // They run here, before any task gets the CPU.
        deliver_irqs(lk);
        // The time slice: when a tick boundary was crossed and an equal task is ready, the current
        // task goes to the back of its list. The idle task is left out, as its own loop decides
        // when to give way.
        if(tick_passed && g_current && g_current != g_idle && !g_ready[g_current->priority].empty() &&
           switch_allowed()) {
            Tcb* self = g_current;
            make_ready(self);
            switch_to(highest_ready(), lk);
        }
        reschedule(lk);
    }
    // Tested again and not assumed, because other tasks may have run during the loop and moved the
    // clock past target.
    if(now_ns() < target) {
        uint64_t before = now_ns();
        set_now(target);
        if(tick_of(before) != tick_of(target) && g_current && g_current != g_idle &&
           !g_ready[g_current->priority].empty() && switch_allowed()) {
            Tcb* self = g_current;
            make_ready(self);
            switch_to(highest_ready(), lk);
        }
    }
}

// Holds virtual time back to the wall clock at the chosen ratio. With a ratio of 2, an event 10 ms
// of virtual time after the start is reached 5 ms after it on the wall. A ratio of 0 or less means
// full speed with no waiting.
void pace(uint64_t target, Lock& lk) {
    if(g_realtime <= 0) return;
    auto wall = g_wall_anchor + std::chrono::nanoseconds(uint64_t(double(target - g_virt_anchor) / g_realtime));
    // In slices, so that a request to end is seen during a long wait.
    while(std::chrono::steady_clock::now() < wall && !g_exit_request.load(std::memory_order_relaxed)) {
        auto until = std::min(wall, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if(g_external_sources)
            g_external_cv.wait_until(lk, until);
        else {
            lk.unlock();
            std::this_thread::sleep_until(until);
            lk.lock();
        }
        if(g_external_sources && next_due() < target) return; // an external event came in earlier
    }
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

// One line per task: its name, priority, state and what it waits on (the kernel is locked).
void describe_tasks(void (*line)(const char* text, void* ctx), void* ctx) {
    for(Tcb* t : g_tasks) {
        char text[160];
        int n = std::snprintf(text, sizeof(text), "%-20s prio %2u  %-9s", t->name, t->priority, state_name(t->state));
        // snprintf returns the length it wanted, which can exceed the buffer. The limit keeps the
        // later text + at and sizeof(text) - at in range.
        size_t at = n > 0 ? std::min(size_t(n), sizeof(text) - 1) : 0;
        if(t->state == KernTaskBlocked) {
            if(t->notify_waiting >= 0)
                std::snprintf(text + at, sizeof(text) - at, "  waits on notification %d", t->notify_waiting);
            else if(t->waiting_what)
                std::snprintf(text + at, sizeof(text) - at, "  waits on %s %p", t->waiting_what, t->waiting_object);
            else
                std::snprintf(text + at, sizeof(text) - at, "  delayed");
        }
        // The padded state column leaves blanks at the end when nothing follows it.
        for(size_t end = std::strlen(text); end > 0 && text[end - 1] == ' '; end--) text[end - 1] = 0;
        line(text, ctx);
    }
}

void print_tasks() {
    describe_tasks([](const char* text, void*) { std::fprintf(stderr, "  %s\n", text); }, nullptr);
}

void hang_report() {
    g_hang_reported = true;
    std::fprintf(stderr, "\nsimulator: hang at %.6f s: no task is ready and no event is pending\n",
                 double(now_ns()) / 1e9);
    print_tasks();
}

// Nothing but watch events is pending: no time-out and no event can make a task ready.
bool nothing_alive() { return g_alive_events == 0 && g_timeouts.empty(); }

// One pass of the idle task's loop while no task is ready: advance virtual time to the next due
// event and process it (or wait for an external source, or report the hang).
void idle_step(Lock& lk) {
    exit_if_requested(lk);
    uint64_t due = next_due();
    // Watch events alone do not count as life. Otherwise a periodic observer would keep a
    // deadlocked system running without end and the hang would go unreported.
    if(due == kNever || (nothing_alive() && !g_external_sources)) {
        if(g_external_sources) {
            // In slices, so that a request to end is seen while nothing happens.
            g_external_cv.wait_for(lk, std::chrono::milliseconds(100));
            return;
        }
        hang_report();
        lk.unlock();
        kern_exit(g_hang_code);
    }
    pace(due, lk);
    // Goes back to the idle loop instead of jumping to the old time, so that the new event is
    // handled at its own due time.
    if(next_due() < due) return; // an external event came in earlier
    advance_to(due, lk);
}

// The idle task never blocks. It gives way to ready tasks above priority 0, and otherwise moves
// time on by one step. It puts itself back in front first, because switch_to would leave it in no
// list and it could not run again.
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

// The first code of a task's fiber; it runs when the task is first switched to.
void task_entry(void* p) {
    Tcb* self = static_cast<Tcb*>(p);
    t_self = self;
    int top;
    self->stack_top = reinterpret_cast<uintptr_t>(&top);
    kern_app_task_switched_in(handle_of(self));
    self->fn(self->arg);
    // A task's function must never return.
    kern_app_assert_failed(__FILE__, __LINE__);
}

// Builds the task and makes it ready, but does not switch to it; kern_task_create_static does
// that. The task becomes ready last, when its fiber exists and can be entered.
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

// Recomputes a holder's priority from its base and the waiters of the mutexes it holds.
void update_inherited(Tcb* t) {
    uint32_t p = t->base_priority;
    for(MutexImpl* m : t->held)
        if(!m->takers.tasks.empty()) p = std::max(p, m->takers.tasks.front()->priority);
    if(p == t->priority) return;
    if(t->state == KernTaskReady) {
        // The order matters: the task is found through its old priority, so it must leave the
        // ready list before the new one is stored.
        remove_ready(t);
        t->priority = p;
        make_ready(t);
    } else {
        t->priority = p;
        // A blocked holder's place in its own wait list depends on its priority as well.
        if(t->waiting_on) t->waiting_on->resort(t);
    }
}

// ---- Timer service -------------------------------------------------------------------------

void timer_insert(TimerImpl* t) {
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

// The timer task. It sleeps on its command queue until the first expiry, runs the callbacks that
// are due, then works off the queued commands. Deletion is also done by this task, so a timer
// taken from the list cannot be freed by another task before its callback returns.
void timer_main(void*) {
    for(;;) {
        uint32_t wait = KERN_WAIT_FOREVER;
        {
            Lock lk(g_lock);
            if(!g_active_timers.empty()) {
                uint64_t exp = g_active_timers.front()->expiry_tick, now = now_tick();
                // Ticks until the first timer expires: with expiry 120 at tick 100 the wait is 20.
                // A timer already due gives 0, which skips the blocking receive below.
                wait = exp > now ? uint32_t(std::min<uint64_t>(exp - now, 0xFFFFFFFEu)) : 0;
            }
        }
        TimerMessage msg;
        // A message received here is kept in msg and handled after the expired timers.
        bool got = wait != 0 && kern_queue_receive(g_timer_queue, &msg, wait);
        // Expired timers first, in expiry order.
        for(;;) {
            TimerImpl* t = nullptr;
            {
                Lock lk(g_lock);
                if(!g_active_timers.empty() && g_active_timers.front()->expiry_tick <= now_tick()) {
                    t = g_active_timers.front();
                    timer_remove(t);
                    if(t->auto_reload) {
                        // Counted from the old expiry and not from now, so the period does not
                        // drift. With period 10, expiry 100 and a service at tick 125, the
                        // callback runs for 100, 110 and 120, and the next expiry is 130.
                        t->expiry_tick += t->period;
                        timer_insert(t);
                    }
                }
            }
            if(!t) break;
            // Called without the kernel lock and in the timer task. While a callback blocks, other
            // timers and commands wait.
            t->callback(t->handle);
        }
        if(!got) {
            if(!kern_queue_receive(g_timer_queue, &msg, 0)) continue;
        }
        do {
            switch(msg.cmd) {
            case TimerCmd::Start: {
                Lock lk(g_lock);
                // Counted from the tick at which the command was sent. A start sent at tick 50
                // with period 10 and handled at tick 53 still expires at 60.
                msg.timer->expiry_tick = msg.tick + msg.timer->period;
                timer_insert(msg.timer);
                break;
            }
            case TimerCmd::ChangePeriod: {
                Lock lk(g_lock);
                msg.timer->period = msg.value;
                msg.timer->expiry_tick = msg.tick + msg.value;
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
            case TimerCmd::Pend: msg.fn(msg.arg1, msg.value); break;
            }
        } while(kern_queue_receive(g_timer_queue, &msg, 0));
    }
}

// Sends a command to the timer task and returns 1 if it was queued, which does not mean that it
// has been carried out. Before the scheduler starts there is no queue, so the result is 0.
int timer_command(TimerMessage msg, uint32_t timeout, bool from_isr, int* woken) {
    if(!g_timer_queue) return 0;
    msg.tick = now_tick();
    if(from_isr) return kern_queue_send_from_isr(g_timer_queue, &msg, woken);
    // Waiting for room needs a running scheduler, as block_current asserts, so a full queue fails
    // at once in other states.
    if(g_sched != KernSchedulerRunning) timeout = 0;
    return kern_queue_send(g_timer_queue, &msg, timeout);
}

// ---- Event groups ----------------------------------------------------------------------------

bool eg_satisfied(uint32_t bits, uint32_t want, bool all) {
    return all ? (bits & want) == want : (bits & want) != 0;
}

void eg_set_pended(void* g, uint32_t bits) {
    kern_event_group_set_bits(static_cast<KernEventGroup>(g), bits);
}
void eg_clear_pended(void* g, uint32_t bits) {
    kern_event_group_clear_bits(static_cast<KernEventGroup>(g), bits);
}

// ---- Stream buffer helpers -------------------------------------------------------------------

size_t sb_space(StreamBufferImpl* s) { return s->size - s->count; }

// Copies what fits and returns that number, so it can be less than n and can be 0.
size_t sb_write(StreamBufferImpl* s, const uint8_t* d, size_t n) {
    n = std::min(n, sb_space(s));
    for(size_t i = 0; i < n; i++) s->buffer[(s->head + s->count + i) % (s->size + 1)] = d[i];
    s->count += n;
    return n;
}

size_t sb_read(StreamBufferImpl* s, uint8_t* d, size_t n) {
    n = std::min(n, s->count);
    for(size_t i = 0; i < n; i++) d[i] = s->buffer[(s->head + i) % (s->size + 1)];
    // With size 4, head 3 and count 3, reading 2 bytes moves head to (3 + 2) % 5 = 0 and leaves 1.
    s->head = (s->head + n) % (s->size + 1);
    s->count -= n;
    return n;
}

} // namespace

extern "C" {

// ---- Scheduler -------------------------------------------------------------------------------

void kern_scheduler_start(void) {
    Lock lk(g_lock);
    KASSERT(g_sched == KernSchedulerNotStarted);
    KernStaticTask* tcb;
    void* stack;
    uint32_t words;
    // The application's hooks are called without the kernel lock.
    lk.unlock();
    kern_app_get_idle_task_memory(&tcb, &stack, &words);
    lk.lock();
    // Priority 0, the lowest. Its presence in the ready list is what lets block_current expect a
    // next task.
    g_idle = create_task(idle_main, "(-_-)", words, nullptr, 0, tcb);
    lk.unlock();
    kern_app_get_timer_task_memory(&tcb, &stack, &words);
    static uint8_t queue_buffer[KERN_TIMER_QUEUE_LENGTH * sizeof(TimerMessage)];
    g_timer_queue = kern_queue_create_static(&g_timer_queue_storage, KERN_TIMER_QUEUE_LENGTH,
                                             sizeof(TimerMessage), queue_buffer);
    lk.lock();
    g_timer_task = create_task(timer_main, "TimersSrv", words, nullptr, 2, tcb);
    // Set after both service tasks exist. From here on calls may block and tasks may be switched.
    g_sched = KernSchedulerRunning;
    g_wall_anchor = std::chrono::steady_clock::now();
    g_virt_anchor = now_ns();
    Tcb* first = highest_ready();
    switch_to(first, lk);
    // The host thread's own context is never switched to again; the process ends through kern_exit.
    std::abort();
}

KernSchedulerState kern_scheduler_state(void) { return g_sched; }

void kern_scheduler_suspend(void) {
    Lock lk(g_lock);
    if(g_sched == KernSchedulerNotStarted) return;
    // Suspensions nest. Interrupts are still delivered in between, and a switch they ask for is
    // kept in g_yield_pending until the last resume.
    g_suspend_depth++;
    g_sched = KernSchedulerSuspended;
}

void kern_scheduler_resume(void) {
    Lock lk(g_lock);
    if(g_sched == KernSchedulerNotStarted) return;
    KASSERT(g_suspend_depth > 0);
    if(--g_suspend_depth == 0) {
        g_sched = KernSchedulerRunning;
        deliver_irqs(lk);
        reschedule(lk);
    }
}

void kern_at_exit(void (*fn)(int, void*), void* ctx) {
    Lock lk(g_lock);
    g_exit_hooks.emplace_back(fn, ctx);
}

// Ends the process once: the first caller gets past the exchange and later ones stop here. The
// hooks run in reverse order of registration, from a copy and without the lock, so they may call
// the kernel.
void kern_exit(int code) {
    if(g_exiting.exchange(true)) {
        // Another context is already ending the process.
        for(;;) pause();
    }
    std::vector<std::pair<void (*)(int, void*), void*>> hooks;
    {
        Lock lk(g_lock);
        hooks = g_exit_hooks;
    }
    for(auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->first(code, it->second);
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips static destructors and the flushing of stdio, so the output is flushed by hand
    // above.
    _exit(code);
}

// ---- Tasks -----------------------------------------------------------------------------------

KernTask kern_task_create_static(KernTaskFn fn, const char* name, uint32_t stack_words, void* arg,
                                 uint32_t priority, void* stack_buffer, KernStaticTask* storage) {
    (void)stack_buffer;
    Lock lk(g_lock);
    note_stack();
    Tcb* t = create_task(fn, name, stack_words, arg, priority, storage);
    // A new task of higher priority runs before this call returns. In an interrupt there is no
    // switch here.
    if(!g_isr_nesting) reschedule(lk);
    return handle_of(t);
}

void kern_task_delete(KernTask task) {
    Lock lk(g_lock);
    Tcb* t = tcb_of(task);
    // The running task stands on the stack that is freed below, so it cannot delete itself.
    KASSERT(t && t != g_current);
    remove_ready(t);
    if(t->waiting_on) t->waiting_on->remove(t);
    clear_timeout(t);
    for(MutexImpl* m : t->held) m->holder = nullptr;
    t->held.clear();
    t->state = KernTaskDeleted;
    g_tasks.erase(std::find(g_tasks.begin(), g_tasks.end(), t));
    // Clears the handle's slot while t->storage can still be read. Later calls with this handle
    // find no task.
    impl_slot<Tcb>(t->storage) = nullptr;
    // Not running, so its fiber sits switched out: its stack can go at once.
    fiber_destroy(&t->fiber);
    delete t;
}

void kern_task_suspend(KernTask task) {
    Lock lk(g_lock);
    // As in several of the task calls, a null handle means the running task.
    Tcb* t = task ? tcb_of(task) : g_current;
    KASSERT(t != nullptr);
    if(t == g_current) {
        KASSERT(!g_isr_nesting && g_sched == KernSchedulerRunning);
        t->state = KernTaskSuspended;
        // Returns after another task has resumed this one. The suspended task is in no list, so
        // nothing else can bring it back.
        switch_to(highest_ready(), lk);
        return;
    }
    remove_ready(t);
    if(t->waiting_on) t->waiting_on->remove(t);
    t->waiting_on = nullptr;
    clear_timeout(t);
    t->state = KernTaskSuspended;
}

void kern_task_resume(KernTask task) {
    Lock lk(g_lock);
    Tcb* t = tcb_of(task);
    // Resuming a task that is not suspended has no effect, and resumes are not counted.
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
    // The new base does not undo inheritance: with a waiter of priority 6 on a held mutex, setting
    // 3 leaves the task at 6 until it gives the mutex back.
    uint32_t p = priority;
    for(MutexImpl* m : t->held)
        if(!m->takers.tasks.empty()) p = std::max(p, m->takers.tasks.front()->priority);
    if(t->state == KernTaskReady) {
        remove_ready(t);
        t->priority = p;
        make_ready(t);
    } else {
        t->priority = p;
        if(t->waiting_on) t->waiting_on->resort(t);
    }
    if(t == g_current && g_sched == KernSchedulerRunning && !t->critical_nesting && !g_isr_nesting) {
        // Lowering the caller's priority lets an equal or higher ready task run at once.
        Tcb* next = highest_ready();
        // Only a strictly higher ready task takes over. The caller then goes to the front of the
        // list of its new priority.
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
    // With the scheduler suspended or inside a critical section a yield is dropped and not
    // remembered.
    if(g_sched != KernSchedulerRunning || self->critical_nesting) return;
    if(g_ready[self->priority].empty()) {
        reschedule(lk);
        return;
    }
    // Goes behind its equals, so tasks of the same priority take turns.
    make_ready(self);
    switch_to(highest_ready(), lk);
}

void kern_task_delay(uint32_t ticks) {
    Lock lk(g_lock);
    note_stack();
    if(ticks == 0) {
        // A delay of 0 is a yield. The lock is let go first so that the yield holds just one level
        // of it when it switches.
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
    // Bytes of the host stack not seen in use so far, taken from the samples of note_stack. It is
    // not measured in the words that the task was created with.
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
        // A copy, so that fn runs without the lock and the loop does not depend on g_tasks staying
        // unchanged.
        tasks = g_tasks;
    }
    for(Tcb* t : tasks) fn(handle_of(t), ctx);
}

// Bits add up in the word until the receiver clears them. The pending flag says that a
// notification has come since the last successful wait, which also covers a notification with no
// bits.
static int notify_locked(Tcb* t, uint32_t index, uint32_t bits) {
    KASSERT(t && index < KERN_NOTIFY_WORDS);
    t->notify_value[index] |= bits;
    t->notify_pending[index] = true;
    if(t->state == KernTaskBlocked && t->notify_waiting == int(index)) unblock(t, Wake::Signal);
    return 1;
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
    // Looked up before the notification, because unblock changes the state and resets
    // notify_waiting.
    bool was_blocked = t && t->state == KernTaskBlocked && t->notify_waiting == int(index);
    notify_locked(t, index, bits);
    if(was_blocked && g_current && t->priority > g_current->priority) {
        if(woken) *woken = 1;
        g_yield_pending = true;
    }
    return 1;
}

int kern_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                          uint32_t* value, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    Tcb* self = g_current;
    KASSERT(self && index < KERN_NOTIFY_WORDS && !g_isr_nesting);
    // A notification that came earlier ends the wait at once. clear_on_entry is not applied then,
    // so its bits are not lost.
    if(!self->notify_pending[index]) {
        self->notify_value[index] &= ~clear_on_entry;
        if(timeout != 0) {
            self->notify_waiting = int(index);
            block_current(lk, nullptr, deadline_after(timeout), "notification", nullptr);
            self->notify_waiting = -1;
        }
    }
    // The value is stored even on a time-out, when the result is 0 and clear_on_exit is not
    // applied. On success with value 0x5 and clear_on_exit 0x1, the caller sees 0x5 and 0x4 stays.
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

// ---- Queues ----------------------------------------------------------------------------------

KernQueue kern_queue_create_static(KernStaticQueue* storage, uint32_t length, uint32_t item_size,
                                   uint8_t* buffer) {
    KASSERT(storage && length > 0);
    auto* q = new QueueImpl();
    q->length = length;
    q->item_size = item_size;
    q->buffer = buffer;
    impl_slot<QueueImpl>(storage) = q;
    return storage;
}

static bool queue_put(QueueImpl* q, const void* item) {
    if(q->count >= q->length) return false;
    if(q->item_size)
        std::memcpy(q->buffer + size_t((q->head + q->count) % q->length) * q->item_size, item, q->item_size);
    q->count++;
    // The receiver is woken but does not own the item. Another task may take it first, which is
    // why the receiving side tries again in a loop.
    if(!q->receivers.tasks.empty()) unblock(q->receivers.tasks.front(), Wake::Signal);
    return true;
}

static bool queue_get(QueueImpl* q, void* item) {
    if(q->count == 0) return false;
    if(q->item_size) std::memcpy(item, q->buffer + size_t(q->head) * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->length;
    q->count--;
    if(!q->senders.tasks.empty()) unblock(q->senders.tasks.front(), Wake::Signal);
    return true;
}

extern "C++" {

// A task-side queue transfer: `move` puts or takes one item when it can; otherwise the caller waits
// on `waiters` until woken or timed out, and tries once more.
template <typename Move>
static int queue_transfer(KernQueue queue, WaitList QueueImpl::*waiters, uint32_t timeout, Move move) {
    Lock lk(g_lock);
    note_stack();
    QueueImpl* q = impl<QueueImpl>(queue);
    // Fixed once, before the loop, so a wake-up that finds nothing does not lengthen the total
    // wait.
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(move(q)) {
            // The transfer may have woken a task of higher priority. It then runs before this call
            // returns.
            reschedule(lk);
            return 1;
        }
        if(cannot_block(timeout, deadline)) return 0;
        if(block_current(lk, &(q->*waiters), deadline, "queue", queue) == Wake::Timeout) {
            // After the time-out made this task ready, others may have run and changed the queue
            // before it got the CPU, so one last try is worth making.
            if(move(q)) {
                reschedule(lk);
                return 1;
            }
            return 0;
        }
    }
}

// The interrupt-side transfer: no waiting; `woken` when the task it unblocked outranks the
// interrupted one (the switch then happens when the handler returns).
template <typename Move>
static int queue_transfer_from_isr(KernQueue queue, WaitList QueueImpl::*other_side, int* woken, Move move) {
    Lock lk(g_lock);
    QueueImpl* q = impl<QueueImpl>(queue);
    WaitList& others = q->*other_side;
    // Read before the move, which takes the woken task off the list. The front is the task that
    // queue_put or queue_get wakes.
    Tcb* top = others.tasks.empty() ? nullptr : others.tasks.front();
    if(!move(q)) return 0;
    if(top && g_current && top->priority > g_current->priority) {
        if(woken) *woken = 1;
        g_yield_pending = true;
    }
    return 1;
}

} // extern "C++"

int kern_queue_send(KernQueue queue, const void* item, uint32_t timeout) {
    return queue_transfer(queue, &QueueImpl::senders, timeout, [&](QueueImpl* q) { return queue_put(q, item); });
}

int kern_queue_send_from_isr(KernQueue queue, const void* item, int* woken) {
    return queue_transfer_from_isr(queue, &QueueImpl::receivers, woken, [&](QueueImpl* q) { return queue_put(q, item); });
}

int kern_queue_receive(KernQueue queue, void* item, uint32_t timeout) {
    return queue_transfer(queue, &QueueImpl::receivers, timeout, [&](QueueImpl* q) { return queue_get(q, item); });
}

int kern_queue_receive_from_isr(KernQueue queue, void* item, int* woken) {
    return queue_transfer_from_isr(queue, &QueueImpl::senders, woken, [&](QueueImpl* q) { return queue_get(q, item); });
}

uint32_t kern_queue_count(KernQueue queue) {
    Lock lk(g_lock);
    return impl<QueueImpl>(queue)->count;
}

uint32_t kern_queue_spaces(KernQueue queue) {
    Lock lk(g_lock);
    QueueImpl* q = impl<QueueImpl>(queue);
    return q->length - q->count;
}

uint32_t kern_queue_length(KernQueue queue) { return impl<QueueImpl>(queue)->length; }

void kern_queue_reset(KernQueue queue) {
    Lock lk(g_lock);
    QueueImpl* q = impl<QueueImpl>(queue);
    q->head = q->count = 0;
    if(!q->senders.tasks.empty()) unblock(q->senders.tasks.front(), Wake::Signal);
    reschedule(lk);
}

// ---- Semaphores ------------------------------------------------------------------------------

KernSemaphore kern_semaphore_create_binary_static(KernStaticSemaphore* storage) {
    // Starts empty: the first take waits until someone gives.
    return kern_semaphore_create_counting_static(storage, 1, 0);
}

KernSemaphore kern_semaphore_create_counting_static(KernStaticSemaphore* storage, uint32_t max,
                                                    uint32_t initial) {
    KASSERT(storage && max > 0 && initial <= max);
    auto* s = new SemaphoreImpl();
    s->max = max;
    s->count = initial;
    impl_slot<SemaphoreImpl>(storage) = s;
    return storage;
}

int kern_semaphore_take(KernSemaphore sem, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    SemaphoreImpl* s = impl<SemaphoreImpl>(sem);
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(s->count > 0) {
            s->count--;
            return 1;
        }
        if(cannot_block(timeout, deadline)) return 0;
        if(block_current(lk, &s->takers, deadline, "semaphore", sem) == Wake::Timeout) {
            if(s->count > 0) {
                s->count--;
                return 1;
            }
            return 0;
        }
    }
}

static int semaphore_give_locked(SemaphoreImpl* s, Tcb** woken_task) {
    // A give at the limit changes nothing and returns 0. For a binary semaphore, two gives without
    // a take between them count as one.
    if(s->count >= s->max) return 0;
    s->count++;
    if(!s->takers.tasks.empty()) {
        Tcb* t = s->takers.tasks.front();
        if(woken_task) *woken_task = t;
        // As with queues, the woken task takes the count itself, and if another task was faster it
        // waits again until its deadline.
        unblock(t, Wake::Signal);
    }
    return 1;
}

int kern_semaphore_give(KernSemaphore sem) {
    Lock lk(g_lock);
    note_stack();
    int ok = semaphore_give_locked(impl<SemaphoreImpl>(sem), nullptr);
    reschedule(lk);
    return ok;
}

int kern_semaphore_take_from_isr(KernSemaphore sem, int* woken) {
    (void)woken;
    Lock lk(g_lock);
    SemaphoreImpl* s = impl<SemaphoreImpl>(sem);
    if(s->count == 0) return 0;
    s->count--;
    return 1;
}

int kern_semaphore_give_from_isr(KernSemaphore sem, int* woken) {
    Lock lk(g_lock);
    Tcb* t = nullptr;
    int ok = semaphore_give_locked(impl<SemaphoreImpl>(sem), &t);
    if(t && g_current && t->priority > g_current->priority) {
        if(woken) *woken = 1;
        g_yield_pending = true;
    }
    return ok;
}

uint32_t kern_semaphore_count(KernSemaphore sem) {
    Lock lk(g_lock);
    return impl<SemaphoreImpl>(sem)->count;
}

uint32_t kern_semaphore_max(KernSemaphore sem) { return impl<SemaphoreImpl>(sem)->max; }

void kern_semaphore_delete(KernSemaphore sem) {
    Lock lk(g_lock);
    SemaphoreImpl* s = impl<SemaphoreImpl>(sem);
    KASSERT(s->takers.tasks.empty());
    delete s;
    impl_slot<SemaphoreImpl>(sem) = nullptr;
}

// ---- Mutexes ---------------------------------------------------------------------------------

KernMutex kern_mutex_create_static(KernStaticMutex* storage, int recursive) {
    KASSERT(storage != nullptr);
    auto* m = new MutexImpl();
    m->recursive = recursive != 0;
    impl_slot<MutexImpl>(storage) = m;
    return storage;
}

int kern_mutex_take(KernMutex mutex, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    MutexImpl* m = impl<MutexImpl>(mutex);
    Tcb* self = mutex_owner_self();
    KASSERT(!g_isr_nesting);
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(!m->holder) {
            m->holder = self;
            m->depth = 1;
            self->held.push_back(m);
            return 1;
        }
        if(m->holder == self && m->recursive) {
            m->depth++;
            return 1;
        }
        if(cannot_block(timeout, deadline)) return 0;
        block_current(lk, &m->takers, deadline, "mutex", mutex, m->holder);
        // kern_mutex_give has already set the holder, the depth and the held list, so there is
        // nothing left to record.
        if(m->holder == self) return 1; // handed over by the releasing holder
        // The wait ended without the mutex, so the holder may have been raised for a waiter that
        // is gone. Its priority is worked out again from those that remain.
        if(m->holder) update_inherited(m->holder);
        if(!m->holder) continue;
        return 0;
    }
}

int kern_mutex_give(KernMutex mutex) {
    Lock lk(g_lock);
    note_stack();
    MutexImpl* m = impl<MutexImpl>(mutex);
    Tcb* self = mutex_owner_self();
    // Only the holder can give a mutex back; for other callers the call returns 0 and changes
    // nothing.
    if(m->holder != self) return 0;
    // A recursive mutex taken three times is still held after the first two gives, which count
    // depth down from 3 to 1.
    if(--m->depth > 0) return 1;
    m->holder = nullptr;
    self->held.erase(std::find(self->held.begin(), self->held.end(), m));
    // After the mutex has left held, so that its waiters no longer count. The priority falls to
    // the base or to what other held mutexes still demand.
    update_inherited(self);
    if(!m->takers.tasks.empty()) {
        // Hand the mutex straight to the first waiter, so that it cannot be overtaken.
        Tcb* next = m->takers.tasks.front();
        m->holder = next;
        m->depth = 1;
        next->held.push_back(m);
        unblock(next, Wake::Signal);
        // After unblock took next off the takers list, so that the remaining waiters are counted
        // and next itself is not.
        update_inherited(next);
    }
    reschedule(lk);
    return 1;
}

KernTask kern_mutex_holder(KernMutex mutex) {
    MutexImpl* m = impl<MutexImpl>(mutex);
    return handle_of(m->holder);
}

void kern_mutex_delete(KernMutex mutex) {
    Lock lk(g_lock);
    MutexImpl* m = impl<MutexImpl>(mutex);
    KASSERT(m->takers.tasks.empty());
    // Taken out of the holder's list before the object is freed, since update_inherited follows
    // the pointers in held.
    if(m->holder) m->holder->held.erase(std::find(m->holder->held.begin(), m->holder->held.end(), m));
    delete m;
    impl_slot<MutexImpl>(mutex) = nullptr;
}

// ---- Event groups ----------------------------------------------------------------------------

KernEventGroup kern_event_group_create_static(KernStaticEventGroup* storage) {
    KASSERT(storage != nullptr);
    impl_slot<EventGroupImpl>(storage) = new EventGroupImpl();
    return storage;
}

// Returns the bits before any clearing on exit. With 0x1 set, adding 0x2 satisfies a waiter for
// all of 0x3 that clears on exit: the waiter and the caller both see 0x3, and the group is left at
// 0.
uint32_t kern_event_group_set_bits(KernEventGroup group, uint32_t bits) {
    Lock lk(g_lock);
    note_stack();
    KASSERT((bits & ~KERN_EVENT_GROUP_BITS) == 0);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    g->bits |= bits;
    uint32_t after = g->bits;
    // Every satisfied waiter sees the value of this moment; the bits that waiters asked to
    // clear on exit are cleared once all of them were woken.
    uint32_t clear = 0;
    // Collected first and woken afterwards, because unblock removes the task from the list this
    // loop walks.
    std::vector<Tcb*> wake;
    for(Tcb* t : g->waiters.tasks)
        if(eg_satisfied(g->bits, t->eg_bits, t->eg_all)) wake.push_back(t);
    for(Tcb* t : wake) {
        t->eg_result = g->bits;
        if(t->eg_clear) clear |= t->eg_bits;
        unblock(t, Wake::Signal);
    }
    g->bits &= ~clear;
    reschedule(lk);
    return after;
}

uint32_t kern_event_group_clear_bits(KernEventGroup group, uint32_t bits) {
    Lock lk(g_lock);
    KASSERT((bits & ~KERN_EVENT_GROUP_BITS) == 0);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    uint32_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

uint32_t kern_event_group_wait_bits(KernEventGroup group, uint32_t bits, int clear_on_exit,
                                    int wait_all, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    KASSERT(!g_isr_nesting && bits != 0 && (bits & ~KERN_EVENT_GROUP_BITS) == 0);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(eg_satisfied(g->bits, bits, wait_all)) {
            // The value is taken before the clearing, so the caller sees the bits that satisfied
            // it.
            uint32_t seen = g->bits;
            if(clear_on_exit) g->bits &= ~bits;
            return seen;
        }
        if(cannot_block(timeout, deadline)) return g->bits;
        Tcb* self = g_current;
        self->eg_bits = bits;
        self->eg_all = wait_all != 0;
        self->eg_clear = clear_on_exit != 0;
        if(block_current(lk, &g->waiters, deadline, "event group", group) == Wake::Signal)
            return self->eg_result;
        // On a time-out nothing is cleared, and the result may lack the wanted bits. The caller
        // has to test them to tell success from a time-out.
        return g->bits;
    }
}

uint32_t kern_event_group_get_bits(KernEventGroup group) {
    Lock lk(g_lock);
    return impl<EventGroupImpl>(group)->bits;
}

// The change is made later by the timer task and not inside the handler. The result is 0 when the
// command could not be queued, and the bits then stay as they are.
int kern_event_group_set_bits_from_isr(KernEventGroup group, uint32_t bits, int* woken) {
    return kern_timer_pend_function_call_from_isr(eg_set_pended, group, bits, woken);
}

int kern_event_group_clear_bits_from_isr(KernEventGroup group, uint32_t bits) {
    return kern_timer_pend_function_call_from_isr(eg_clear_pended, group, bits, nullptr);
}

void kern_event_group_delete(KernEventGroup group) {
    Lock lk(g_lock);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    KASSERT(g->waiters.tasks.empty());
    delete g;
    impl_slot<EventGroupImpl>(group) = nullptr;
}

// ---- Stream buffers --------------------------------------------------------------------------

KernStreamBuffer kern_stream_buffer_create_static(KernStaticStreamBuffer* storage, size_t size,
                                                  size_t trigger, uint8_t* buffer) {
    KASSERT(storage && size > 0 && buffer);
    auto* s = new StreamBufferImpl();
    s->size = size;
    // Kept between 1 and size. A trigger above size could never be reached, and 0 would count an
    // empty buffer as ready: with size 32, a trigger of 50 becomes 32.
    s->trigger = std::max<size_t>(1, std::min(trigger, size));
    s->buffer = buffer;
    impl_slot<StreamBufferImpl>(storage) = s;
    return storage;
}

// Receivers that wait are woken only when the trigger level is reached; smaller amounts stay in
// the buffer until more arrives or the receiver's time-out ends.
static Tcb* sb_after_send(StreamBufferImpl* s) {
    if(s->count >= s->trigger && !s->receivers.tasks.empty()) {
        Tcb* t = s->receivers.tasks.front();
        unblock(t, Wake::Signal);
        return t;
    }
    return nullptr;
}

static Tcb* sb_after_receive(StreamBufferImpl* s) {
    if(!s->senders.tasks.empty()) {
        Tcb* t = s->senders.tasks.front();
        unblock(t, Wake::Signal);
        return t;
    }
    return nullptr;
}

size_t kern_stream_buffer_send(KernStreamBuffer sb, const void* data, size_t length, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    uint64_t deadline = deadline_after(timeout);
    // Waits for room for the whole message, or for an empty buffer if the message is larger. With
    // size 8 and length 20 it waits for 8 free bytes, writes 8 and returns 8, and the rest is up
    // to the caller.
    size_t need = std::min(length, s->size);
    while(sb_space(s) < need && !cannot_block(timeout, deadline)) {
        if(block_current(lk, &s->senders, deadline, "stream buffer", sb) == Wake::Timeout) break;
    }
    // After a time-out whatever fits is still written, so the result can be anything from 0 to
    // length.
    size_t n = sb_write(s, static_cast<const uint8_t*>(data), length);
    if(n) sb_after_send(s);
    reschedule(lk);
    return n;
}

size_t kern_stream_buffer_receive(KernStreamBuffer sb, void* data, size_t length, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    uint64_t deadline = deadline_after(timeout);
    // The trigger matters only when the buffer was empty on entry. With trigger 4 and 2 bytes
    // present, the 2 bytes are returned at once.
    if(s->count == 0) {
        // Woken once the trigger level is reached, or at the time-out.
        while(s->count < s->trigger && !cannot_block(timeout, deadline)) {
            if(block_current(lk, &s->receivers, deadline, "stream buffer", sb) == Wake::Timeout) break;
        }
    }
    size_t n = sb_read(s, static_cast<uint8_t*>(data), length);
    if(n) sb_after_receive(s);
    reschedule(lk);
    return n;
}

size_t kern_stream_buffer_send_from_isr(KernStreamBuffer sb, const void* data, size_t length, int* woken) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    size_t n = sb_write(s, static_cast<const uint8_t*>(data), length);
    if(n) {
        Tcb* t = sb_after_send(s);
        if(t && g_current && t->priority > g_current->priority) {
            if(woken) *woken = 1;
            g_yield_pending = true;
        }
    }
    return n;
}

size_t kern_stream_buffer_receive_from_isr(KernStreamBuffer sb, void* data, size_t length, int* woken) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    size_t n = sb_read(s, static_cast<uint8_t*>(data), length);
    if(n) {
        Tcb* t = sb_after_receive(s);
        if(t && g_current && t->priority > g_current->priority) {
            if(woken) *woken = 1;
            g_yield_pending = true;
        }
    }
    return n;
}

size_t kern_stream_buffer_bytes_available(KernStreamBuffer sb) {
    Lock lk(g_lock);
    return impl<StreamBufferImpl>(sb)->count;
}

size_t kern_stream_buffer_spaces_available(KernStreamBuffer sb) {
    Lock lk(g_lock);
    return sb_space(impl<StreamBufferImpl>(sb));
}

int kern_stream_buffer_reset(KernStreamBuffer sb) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    // Refused while a task waits on the buffer, because the reset does not wake waiters.
    if(!s->senders.tasks.empty() || !s->receivers.tasks.empty()) return 0;
    s->head = s->count = 0;
    return 1;
}

void kern_stream_buffer_delete(KernStreamBuffer sb) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    KASSERT(s->senders.tasks.empty() && s->receivers.tasks.empty());
    delete s;
    impl_slot<StreamBufferImpl>(sb) = nullptr;
}

// ---- Timers ----------------------------------------------------------------------------------

KernTimer kern_timer_create_static(KernStaticTimer* storage, const char* name, uint32_t period,
                                   int auto_reload, void* id, KernTimerFn callback) {
    KASSERT(storage && callback && period > 0);
    auto* t = new TimerImpl();
    std::snprintf(t->name, sizeof(t->name), "%s", name ? name : "");
    t->period = period;
    t->auto_reload = auto_reload != 0;
    t->id = id;
    t->callback = callback;
    t->handle = storage;
    impl_slot<TimerImpl>(storage) = t;
    return storage;
}

// Only sends the request, so the timer may not be active yet when this returns. The new period
// counts from the moment of sending.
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
    // The slot is cleared only if the command was queued. On failure the timer still exists and
    // the handle stays valid. The object itself is freed by the timer task.
    if(ok) impl_slot<TimerImpl>(timer) = nullptr;
    return ok;
}

int kern_timer_is_active(KernTimer timer) {
    Lock lk(g_lock);
    return impl<TimerImpl>(timer)->active;
}

void* kern_timer_get_id(KernTimer timer) { return impl<TimerImpl>(timer)->id; }

int kern_timer_pend_function_call(KernPendedFn fn, void* arg1, uint32_t arg2, uint32_t timeout) {
    return timer_command({TimerCmd::Pend, nullptr, 0, arg2, fn, arg1}, timeout, false, nullptr);
}

int kern_timer_pend_function_call_from_isr(KernPendedFn fn, void* arg1, uint32_t arg2, int* woken) {
    return timer_command({TimerCmd::Pend, nullptr, 0, arg2, fn, arg1}, 0, true, woken);
}

// ---- Critical sections -----------------------------------------------------------------------

void kern_enter_critical(void) {
    Lock lk(g_lock);
    if(g_current && !g_isr_nesting)
        g_current->critical_nesting++;
    else
        g_basepri++;
}

void kern_exit_critical(void) {
    Lock lk(g_lock);
    if(g_current && !g_isr_nesting) {
        KASSERT(g_current->critical_nesting > 0);
        // Leaving the outermost section takes the interrupts and the task switch that were held
        // back, so other tasks may run before this returns.
        if(--g_current->critical_nesting == 0) deliver_irqs(lk);
    } else {
        KASSERT(g_basepri > 0);
        g_basepri--;
    }
}

// Calls nest through the returned value: the outer one gives 0 and the inner one 1. Unmasking with
// 1 keeps the mask, and unmasking with 0 lifts it.
uint32_t kern_mask_interrupts_from_isr(void) {
    Lock lk(g_lock);
    uint32_t prev = g_basepri;
    g_basepri = prev + 1;
    return prev;
}

void kern_unmask_interrupts_from_isr(uint32_t previous) {
    Lock lk(g_lock);
    g_basepri = previous;
    // Inside a handler this has no effect yet, since nesting still blocks delivery. The loop in
    // deliver_irqs picks up what is due after the handler returns.
    if(!previous) deliver_irqs(lk);
}

void kern_disable_interrupts(void) {
    Lock lk(g_lock);
    g_primask = true;
}

void kern_enable_interrupts(void) {
    Lock lk(g_lock);
    g_primask = false;
    deliver_irqs(lk);
}

int kern_interrupts_masked(void) {
    // The masking state changes only on the running task's thread: that thread reads it as is.
    if(t_self && t_self == g_current) return g_primask || g_basepri || g_current->critical_nesting;
    Lock lk(g_lock);
    return g_primask || g_basepri || (g_current && g_current->critical_nesting);
}

int kern_in_isr(void) { return g_isr_nesting > 0; }

uint32_t kern_active_exception(void) { return g_isr_nesting ? g_active_exception : 0; }

// ---- Time ------------------------------------------------------------------------------------

uint32_t kern_tick_count(void) { return uint32_t(now_tick()); }

static uint32_t g_tick_interrupts = 0;
void kern_tick_interrupt(void) { g_tick_interrupts++; }
uint32_t kern_tick_interrupts(void) { return g_tick_interrupts; }

uint64_t kern_time_ns(void) { return now_ns(); }

uint32_t kern_cycle_counter(void) {
    uint64_t now = g_now.load(std::memory_order_relaxed);
    // Only the running task moves time and reads the counter; a first read at this instant
    // needs no lock. A repeated one is a busy wait that lets time pass.
    if(!(t_self && t_self == g_current) || g_last_cycle_read == now) {
        Lock lk(g_lock);
        if(g_last_cycle_read == now_ns()) advance_to(now_ns() + kBusyQuantumNs, lk);
        // Read again because advance_to may have let other tasks run and moved the clock further
        // than the quantum.
        now = now_ns();
        g_last_cycle_read = now;
        return cycles_at(now);
    }
    g_last_cycle_read = now;
    return cycles_at(now);
}

// Burns virtual time as the running task. On the slow path events, interrupts and tasks of higher
// priority run meanwhile, so more than ns may have passed at the end.
void kern_busy_wait_ns(uint64_t ns) {
    Lock lk(g_lock);
    uint64_t now = now_ns(), target = now + ns;
    // The usual short wait (a register poll): nothing falls due and no tick passes on the way.
    if(next_due() > target && tick_of(target) == tick_of(now)) {
        // An event due exactly at target must still run, hence the strict comparison in the test
        // above. Here the clock can simply jump.
        set_now(target);
        return;
    }
    advance_to(target, lk);
}

void kern_wait_for_interrupt(void) {
    Lock lk(g_lock);
    // Waiting with interrupts masked is taken as a halt of the system and ends the process with
    // its own exit code, distinct from that of a hang.
    if(g_primask || g_basepri || (g_current && g_current->critical_nesting)) {
        lk.unlock();
        kern_exit(g_halt_code);
    }
    uint64_t due = next_due();
    // The same test as in idle_step: without a time-out, an ordinary event or an external source,
    // nothing can end the wait.
    if(due == kNever || (nothing_alive() && !g_external_sources)) {
        hang_report();
        lk.unlock();
        kern_exit(g_hang_code);
    }
    pace(due, lk);
    advance_to(due, lk);
}

void kern_set_halt_exit_code(int code) { g_halt_code = code; }

// ---- Interrupts and events -------------------------------------------------------------------

void kern_set_isr_dispatch(KernIsrDispatch dispatch) { g_dispatch = dispatch; }

void kern_irq_enable(uint32_t exc, int enabled) {
    Lock lk(g_lock);
    KASSERT(exc < KERN_EXCEPTIONS);
    g_irq_enabled[exc] = enabled != 0;
    irq_refresh(exc);
    // Before the scheduler starts the flag is only recorded. Afterwards an exception that was
    // already pending is taken within this call if the masks allow it.
    if(enabled && g_sched != KernSchedulerNotStarted) deliver_irqs(lk);
}

int kern_irq_is_enabled(uint32_t exc) { return exc < KERN_EXCEPTIONS && g_irq_enabled[exc]; }

void kern_irq_set_pending(uint32_t exc) {
    Lock lk(g_lock);
    KASSERT(exc < KERN_EXCEPTIONS);
    // A flag and not a count: raising an exception again before it is delivered still runs the
    // handler once.
    g_irq_pending[exc] = true;
    irq_refresh(exc);
    // Raised by running code (not by a timed event): taken at once when allowed.
    if(g_sched != KernSchedulerNotStarted && !g_in_event && g_current && t_self == g_current)
        deliver_irqs(lk);
}

void kern_irq_clear_pending(uint32_t exc) {
    Lock lk(g_lock);
    if(exc < KERN_EXCEPTIONS) {
        g_irq_pending[exc] = false;
        irq_refresh(exc);
    }
}

int kern_irq_is_pending(uint32_t exc) { return exc < KERN_EXCEPTIONS && g_irq_pending[exc]; }

// Ids start at 1, so the next id less one is the number handed out so far.
uint64_t kern_events_scheduled(void) { return g_event_seq - 1; }

static KernEventId schedule_event(uint64_t at_ns, KernEventFn fn, void* ctx, bool watch) {
    Lock lk(g_lock);
    uint64_t id = g_event_seq++;
    // A time in the past becomes now, so the event runs at the next step and the clock need not go
    // back.
    uint64_t at = std::max(at_ns, now_ns());
    g_events.push_back(HeapEvent{at, id, Event{fn, ctx, watch}});
    if(!watch) g_alive_events++;
    std::push_heap(g_events.begin(), g_events.end(), std::greater<HeapEvent>());
    // With no flags left the window of ids starts again at this event, which puts its flag in the
    // first slot.
    if(!event_live_count()) g_event_live_base = id;
    size_t slot = g_event_live_head + (id - g_event_live_base);
    if(slot == g_event_live.size())
        g_event_live.push_back(watch ? 2 : 1);
    else {
        if(slot > g_event_live.size()) g_event_live.resize(slot + 1, 0);
        g_event_live[slot] = watch ? 2 : 1;
    }
    // Wakes the kernel's thread if it waits in pace or idle_step, so that it sees an event that
    // may be earlier than the one it waits for.
    if(t_self == nullptr || g_external_sources) g_external_cv.notify_all();
    return id;
}

KernEventId kern_event_schedule(uint64_t at_ns, KernEventFn fn, void* ctx) {
    return schedule_event(at_ns, fn, ctx, false);
}

KernEventId kern_event_schedule_watch(uint64_t at_ns, KernEventFn fn, void* ctx) {
    return schedule_event(at_ns, fn, ctx, true);
}

// Returns 0 for an event that has run, is running or was cancelled before. The entry stays in the
// heap until it reaches the top.
int kern_event_cancel(KernEventId id) {
    Lock lk(g_lock);
    if(!event_live(id)) return 0;
    // Watch events have flag 2 and were not counted when scheduled, so they are not subtracted
    // here.
    if(g_event_live[g_event_live_head + (id - g_event_live_base)] == 1) g_alive_events--;
    event_mark_dead(id);
    event_heap_prune();
    return 1;
}

void kern_set_realtime(double ratio) { g_realtime = ratio; }

void kern_set_external_sources(int count) {
    // Must be called on the kernel's thread before an outside thread calls in, since until then
    // the lock is a plain counter. It comes before the Lock below, which then takes the real lock.
    if(count > 0) g_lock.make_shared();
    Lock lk(g_lock);
    g_external_sources = count;
    g_external_cv.notify_all();
}

void kern_set_hang_exit_code(int code) { g_hang_code = code; }

int kern_hang_reported(void) { return g_hang_reported; }

void kern_describe_tasks(void (*line)(const char* text, void* ctx), void* ctx) {
    Lock lk(g_lock);
    describe_tasks(line, ctx);
}

// Takes no lock and ends nothing itself: idle_step and advance_to act on the request. The first
// nonzero code is kept, and a code of 0 requests nothing because 0 means no request.
void kern_request_exit(int code) {
    int none = 0;
    g_exit_request.compare_exchange_strong(none, code, std::memory_order_relaxed);
}

} // extern "C"
