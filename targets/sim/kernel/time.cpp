// Virtual time: the 64-bit nanosecond clock and its 1 ms tick, the deadlines of waiting tasks,
// the event queue of the simulated peripherals, busy waits, wall-clock pacing, and the idle
// system's jump to the next due event (or its hang report). Virtual time moves only in
// advance_to(): from the idle task when everything is blocked, and from busy waits.
#include "kernel/kernel_i.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <numeric>
#include <thread>

namespace kern {

std::atomic<uint64_t> g_now{0};

namespace {

constexpr uint64_t kBusyQuantumNs = 1000;

inline void set_now(uint64_t ns) { g_now.store(ns, std::memory_order_release); }

// Tasks waiting with a deadline: a binary min-heap on (wake_at, seq), so that equal deadlines
// end in the order the waits began. Every task knows its index, so a wait that ends early leaves
// the heap at once.
std::vector<Tcb*> g_timeouts;
uint64_t g_seq = 1;

bool timeout_before(const Tcb* a, const Tcb* b) {
    return a->wake_at != b->wake_at ? a->wake_at < b->wake_at : a->seq < b->seq;
}
void timeout_place(size_t i, Tcb* t) {
    g_timeouts[i] = t;
    t->timeout_index = i;
}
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
struct Event {
    KernEventFn fn;
    void* ctx;
    bool watch; // does not keep an idle system alive
};
struct HeapEvent {
    uint64_t at;
    uint64_t id;
    Event ev;
    bool operator>(const HeapEvent& o) const { return at != o.at ? at > o.at : id > o.id; }
};
std::vector<HeapEvent> g_events;
// Live flags of the ids from g_event_live_base on, starting at g_event_live[g_event_live_head]:
// 0 dead, 1 live, 2 live watch event.
std::vector<uint8_t> g_event_live;
size_t g_event_live_head = 0;
uint64_t g_event_live_base = 1;
size_t event_live_count() { return g_event_live.size() - g_event_live_head; }
// Pending events that are not watch events: with none (and no timeout), an idle system hangs.
size_t g_alive_events = 0;
uint64_t g_event_seq = 1;

uint64_t g_last_cycle_read = kNever;
double g_realtime = 0;
std::chrono::steady_clock::time_point g_wall_anchor;
uint64_t g_virt_anchor = 0;
int g_external_sources = 0;
std::condition_variable_any g_external_cv;
bool g_hang_reported = false;
int g_halt_code = 3;
uint32_t g_tick_interrupts = 0;

// Cycles of the core clock at `ns`, modulo 2^32: ns * KERN_CPU_HZ / 10^9 with the fraction
// reduced, so that the usual case needs no 128-bit division.
uint32_t cycles_at(uint64_t ns) {
    constexpr uint64_t g = std::gcd(uint64_t(KERN_CPU_HZ), uint64_t(1000000000u));
    constexpr uint64_t num = KERN_CPU_HZ / g, den = 1000000000u / g;
    if(ns <= UINT64_MAX / num) return uint32_t(ns * num / den);
    return uint32_t((unsigned __int128)ns * KERN_CPU_HZ / 1000000000u);
}

bool event_live(uint64_t id) {
    return id >= g_event_live_base && id - g_event_live_base < event_live_count() &&
           g_event_live[g_event_live_head + (id - g_event_live_base)];
}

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

KernEventId schedule_event(uint64_t at_ns, KernEventFn fn, void* ctx, bool watch) {
    Lock lk(g_lock);
    uint64_t id = g_event_seq++;
    uint64_t at = std::max(at_ns, now_ns());
    g_events.push_back(HeapEvent{at, id, Event{fn, ctx, watch}});
    if(!watch) g_alive_events++;
    std::push_heap(g_events.begin(), g_events.end(), std::greater<HeapEvent>());
    if(!event_live_count()) g_event_live_base = id;
    size_t slot = g_event_live_head + (id - g_event_live_base);
    if(slot == g_event_live.size())
        g_event_live.push_back(watch ? 2 : 1);
    else {
        if(slot > g_event_live.size()) g_event_live.resize(slot + 1, 0);
        g_event_live[slot] = watch ? 2 : 1;
    }
    if(t_self == nullptr || g_external_sources) g_external_cv.notify_all();
    return id;
}

// Ends the system when kern_request_exit asked for it (outside any event, with the lock released).
void exit_if_requested(Lock& lk) {
    if(int code = g_exit_request.load(std::memory_order_relaxed)) {
        lk.unlock();
        kern_exit(code);
    }
}

__attribute__((always_inline)) inline uint64_t next_due() {
    uint64_t t = kNever;
    if(!g_timeouts.empty()) t = g_timeouts.front()->wake_at;
    if(!g_events.empty()) t = std::min(t, g_events.front().at);
    return t;
}

// Time slicing: when a tick passed while the running task kept the CPU, it goes behind the
// ready tasks of its priority.
void slice_if_tick_passed(bool tick_passed, Lock& lk) {
    if(tick_passed && g_current && g_current != g_idle && !g_ready[g_current->priority].empty() &&
       switch_allowed()) {
        Tcb* self = g_current;
        make_ready(self);
        switch_to(highest_ready(), lk);
    }
}

// Processes every timeout and event due at or before `target`, in time order, then sets the
// clock to `target`. Due interrupts run; tasks made ready preempt when the rules allow.
void advance_to(uint64_t target, Lock& lk) {
    for(;;) {
        exit_if_requested(lk);
        uint64_t due = next_due();
        if(due == kNever || due > target) break;
        uint64_t before = now_ns();
        if(due > before) set_now(due);
        bool tick_passed = tick_of(due) != tick_of(before);
        if(!g_timeouts.empty() && g_timeouts.front()->wake_at <= due) {
            unblock(g_timeouts.front(), Wake::Timeout);
        } else {
            std::pop_heap(g_events.begin(), g_events.end(), std::greater<HeapEvent>());
            Event ev = g_events.back().ev;
            if(!ev.watch) g_alive_events--;
            event_mark_dead(g_events.back().id);
            g_events.pop_back();
            event_heap_prune();
            g_in_event = true;
            lk.unlock();
            ev.fn(ev.ctx);
            lk.lock();
            g_in_event = false;
        }
        deliver_irqs(lk);
        slice_if_tick_passed(tick_passed, lk);
        reschedule(lk);
    }
    if(now_ns() < target) {
        uint64_t before = now_ns();
        set_now(target);
        slice_if_tick_passed(tick_of(before) != tick_of(target), lk);
    }
}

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

void hang_report() {
    g_hang_reported = true;
    std::fprintf(stderr, "\nsimulator: hang at %.6f s: no task is ready and no event is pending\n",
                 double(now_ns()) / 1e9);
    describe_tasks([](const char* text, void*) { std::fprintf(stderr, "  %s\n", text); }, nullptr);
}

// Nothing but watch events is pending: no time-out and no event can make a task ready.
bool nothing_alive() { return g_alive_events == 0 && g_timeouts.empty(); }

} // namespace

void timeout_add(Tcb* t, uint64_t deadline) {
    t->seq = g_seq++;
    t->wake_at = deadline;
    g_timeouts.push_back(t);
    timeout_sift(g_timeouts.size() - 1);
}

void clear_timeout(Tcb* t) {
    if(t->wake_at != kNever) {
        timeout_remove(t);
        t->wake_at = kNever;
    }
}

void pace_start() {
    g_wall_anchor = std::chrono::steady_clock::now();
    g_virt_anchor = now_ns();
}

// Advances virtual time to the next due event and processes it (or waits for an external source,
// or reports the hang).
void idle_step(Lock& lk) {
    exit_if_requested(lk);
    uint64_t due = next_due();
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
    if(next_due() < due) return; // an external event came in earlier
    advance_to(due, lk);
}

} // namespace kern

using namespace kern;

extern "C" {

// ---- Clock and tick --------------------------------------------------------------------------

uint32_t kern_tick_count(void) { return uint32_t(now_tick()); }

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
        now = now_ns();
        g_last_cycle_read = now;
        return cycles_at(now);
    }
    g_last_cycle_read = now;
    return cycles_at(now);
}

void kern_busy_wait_ns(uint64_t ns) {
    Lock lk(g_lock);
    uint64_t now = now_ns(), target = now + ns;
    // The usual short wait (a register poll): nothing falls due and no tick passes on the way.
    if(next_due() > target && tick_of(target) == tick_of(now)) {
        set_now(target);
        return;
    }
    advance_to(target, lk);
}

void kern_wait_for_interrupt(void) {
    Lock lk(g_lock);
    if(interrupts_held()) {
        lk.unlock();
        kern_exit(g_halt_code);
    }
    uint64_t due = next_due();
    if(due == kNever || (nothing_alive() && !g_external_sources)) {
        hang_report();
        lk.unlock();
        kern_exit(g_hang_code);
    }
    pace(due, lk);
    advance_to(due, lk);
}

void kern_set_halt_exit_code(int code) { g_halt_code = code; }

// ---- Timed events ----------------------------------------------------------------------------

uint64_t kern_events_scheduled(void) { return g_event_seq - 1; }

KernEventId kern_event_schedule(uint64_t at_ns, KernEventFn fn, void* ctx) {
    return schedule_event(at_ns, fn, ctx, false);
}

KernEventId kern_event_schedule_watch(uint64_t at_ns, KernEventFn fn, void* ctx) {
    return schedule_event(at_ns, fn, ctx, true);
}

int kern_event_cancel(KernEventId id) {
    Lock lk(g_lock);
    if(!event_live(id)) return 0;
    if(g_event_live[g_event_live_head + (id - g_event_live_base)] == 1) g_alive_events--;
    event_mark_dead(id);
    event_heap_prune();
    return 1;
}

// ---- Pacing, external sources and hangs ------------------------------------------------------

void kern_set_realtime(double ratio) { g_realtime = ratio; }

void kern_set_external_sources(int count) {
    if(count > 0) g_lock.make_shared();
    Lock lk(g_lock);
    g_external_sources = count;
    g_external_cv.notify_all();
}

void kern_set_hang_exit_code(int code) { g_hang_code = code; }

int kern_hang_reported(void) { return g_hang_reported; }

} // extern "C"
