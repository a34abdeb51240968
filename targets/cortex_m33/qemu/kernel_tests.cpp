// The kernel's scheduling on the processor: every test records an ordered trace of what ran and
// compares it with the exact expected one. The test task runs at priority 4.
#include "m33_test.h"

#include <port/kernel.h>

#include <stdio.h>
#include <string.h>

namespace {

// Checks the scheduler by letting the test task and its helpers append to one shared string, whose
// order shows who ran when; tests about time compare tick counts. Helpers have priorities above
// the test task's own 4, so a new one runs up to its first wait before spawn returns, unless the
// scheduler is suspended or the test task has inherited a higher priority. A helper does not
// return: it blocks in park until finish deletes it, and its slot then serves the next test.
char g_trace[512];

// Appends with a separator from the second entry on; snprintf cuts an entry that no longer fits.
void trace(const char* what) {
    size_t n = strlen(g_trace);
    snprintf(g_trace + n, sizeof(g_trace) - n, "%s%s", n ? " / " : "", what);
}

void trace_tick(const char* what) {
    char text[48];
    snprintf(text, sizeof(text), "%s@%lu", what, (unsigned long)kern_tick_count());
    trace(text);
}

// What the kernel needs for one task without a heap. It must outlive the task, so a slot is taken
// again only after finish; the stack's 512 elements match the depth spawn passes.
struct Helper {
    KernStaticTask storage;
    uint32_t stack[512] __attribute__((aligned(32)));
    KernTask task;
};
Helper g_helpers[3];

// The helper may already have run when h.task is stored, so helper code must not rely on that
// field.
KernTask spawn(int index, KernTaskFn fn, const char* name, uint32_t priority, void* arg = nullptr) {
    Helper& h = g_helpers[index];
    h.task = kern_task_create_static(fn, name, 512, arg, priority, h.stack, &h.storage);
    return h.task;
}

void finish(int index) {
    kern_task_delete(g_helpers[index].task);
}

// Blocks the caller until `ticks` pass: helpers park here instead of returning.
void park() {
    // The loop starts the delay again when it runs out, so the task never falls off its end.
    for(;;) kern_task_delay(1000000);
}

KernStaticSemaphore g_sem_storage;
KernSemaphore g_sem;

void high_waits(void*) {
    trace("high waits");
    kern_semaphore_take(g_sem, KERN_WAIT_FOREVER);
    trace("high woke");
    park();
}

} // namespace

M33_TEST(kernel_preemption_order) {
    g_trace[0] = 0;
    g_sem = kern_semaphore_create_binary_static(&g_sem_storage);
    spawn(0, high_waits, "high", 10);
    trace("low gives");
    // The waiter at priority 10 preempts inside this call: its entry comes before the giver's next
    // one.
    kern_semaphore_give(g_sem);
    trace("low after give");
    finish(0);
    M33_EXPECT_STR(g_trace, "high waits / low gives / high woke / low after give");
}

namespace {

KernStaticMutex g_mutex_storage;
KernMutex g_mutex;
uint32_t g_seen_priority;

void mutex_high(void*) {
    trace("high takes");
    kern_mutex_take(g_mutex, KERN_WAIT_FOREVER);
    trace("high holds");
    kern_mutex_give(g_mutex);
    park();
}

void mutex_medium(void*) {
    trace("medium runs");
    park();
}

} // namespace

M33_TEST(kernel_priority_inheritance) {
    g_trace[0] = 0;
    g_mutex = kern_mutex_create_static(&g_mutex_storage, 0);
    kern_mutex_take(g_mutex, KERN_WAIT_FOREVER);
    // The helper blocks on the mutex held here, which lifts this task from 4 to 12.
    spawn(0, mutex_high, "high", 12);
    // The holder now runs at the waiter's priority: a task between them does not preempt it.
    g_seen_priority = kern_task_priority(nullptr);
    // Ready at 8, but it cannot run while the holder is at 12.
    spawn(1, mutex_medium, "medium", 8);
    trace("low gives");
    // Giving the mutex drops this task back to 4, so both helpers, 12 before 8, run before the
    // call returns.
    kern_mutex_give(g_mutex);
    trace("low after give");
    M33_EXPECT(g_seen_priority == 12);
    M33_EXPECT(kern_task_priority(nullptr) == 4);
    finish(0);
    finish(1);
    M33_EXPECT_STR(g_trace, "high takes / low gives / high holds / medium runs / low after give");
}

M33_TEST(kernel_timeouts_at_their_tick) {
    g_trace[0] = 0;
    uint32_t start = kern_tick_count();
    KernStaticSemaphore storage;
    KernSemaphore s = kern_semaphore_create_binary_static(&storage);
    // A new binary semaphore is empty, so this take can only time out.
    M33_EXPECT(kern_semaphore_take(s, 5) == 0);
    M33_EXPECT(kern_tick_count() - start == 5);
    start = kern_tick_count();
    kern_task_delay(3);
    M33_EXPECT(kern_tick_count() - start == 3);
    uint32_t value = 0;
    start = kern_tick_count();
    M33_EXPECT(kern_task_notify_wait(0, 0, 0, &value, 7) == 0);
    M33_EXPECT(kern_tick_count() - start == 7);
}

namespace {

KernStaticQueue g_queue_storage;
uint8_t g_queue_buffer[3 * sizeof(uint32_t)];
KernQueue g_queue;

void queue_consumer(void*) {
    uint32_t v;
    while(kern_queue_receive(g_queue, &v, KERN_WAIT_FOREVER)) {
        char text[24];
        snprintf(text, sizeof(text), "got %lu", (unsigned long)v);
        trace(text);
        if(v == 3) break;
    }
    park();
}

} // namespace

M33_TEST(kernel_queue_order_and_limits) {
    g_trace[0] = 0;
    g_queue = kern_queue_create_static(&g_queue_storage, 3, sizeof(uint32_t), g_queue_buffer);
    for(uint32_t v = 1; v <= 3; v++) M33_EXPECT(kern_queue_send(g_queue, &v, 0) == 1);
    uint32_t extra = 9;
    uint32_t start = kern_tick_count();
    M33_EXPECT(kern_queue_send(g_queue, &extra, 2) == 0); // full: times out after 2 ticks
    M33_EXPECT(kern_tick_count() - start == 2);
    M33_EXPECT(kern_queue_count(g_queue) == 3 && kern_queue_spaces(g_queue) == 0);
    // At priority 6 the consumer drains the queue within spawn. The 9 whose send timed out must
    // not show up in the trace.
    spawn(0, queue_consumer, "consumer", 6);
    finish(0);
    M33_EXPECT_STR(g_trace, "got 1 / got 2 / got 3");
}

namespace {

KernStaticEventGroup g_group_storage;
KernEventGroup g_group;

void group_waiter(void*) {
    // Needs bits 0 and 2 together and clears them on leaving; the returned value is from before
    // the clearing.
    uint32_t seen = kern_event_group_wait_bits(g_group, 0x5, 1, 1, KERN_WAIT_FOREVER);
    char text[32];
    snprintf(text, sizeof(text), "all seen %lx", (unsigned long)seen);
    trace(text);
    park();
}

} // namespace

M33_TEST(kernel_event_group_wait_all) {
    g_trace[0] = 0;
    g_group = kern_event_group_create_static(&g_group_storage);
    spawn(0, group_waiter, "waiter", 6);
    trace("set 1");
    kern_event_group_set_bits(g_group, 0x1);
    trace("set 4");
    // The bits are now 1 | 4 | 2 = 7, which the waiter reports; clearing 5 leaves 2.
    kern_event_group_set_bits(g_group, 0x4 | 0x2);
    M33_EXPECT(kern_event_group_get_bits(g_group) == 0x2); // the waiter cleared what it waited for
    finish(0);
    M33_EXPECT_STR(g_trace, "set 1 / set 4 / all seen 7");
}

namespace {

int g_fired;
void timer_fired(KernTimer) {
    g_fired++;
    trace_tick("fired");
}

} // namespace

M33_TEST(kernel_timers_fire_at_their_tick) {
    g_trace[0] = 0;
    g_fired = 0;
    KernStaticTimer storage;
    KernTimer t = kern_timer_create_static(&storage, "t", 10, 1, nullptr, timer_fired);
    uint32_t start = kern_tick_count();
    M33_EXPECT(kern_timer_start(t, 0) == 1);
    // Covers the expiries at 10, 20 and 30 and ends before the one at 40.
    kern_task_delay(35);
    kern_timer_stop(t, 0);
    // Passes 40 and 50: a timer that was still running would bring the count to 5.
    kern_task_delay(20);
    M33_EXPECT(g_fired == 3);
    char expected[96];
    snprintf(expected, sizeof(expected), "fired@%lu / fired@%lu / fired@%lu", (unsigned long)(start + 10),
             (unsigned long)(start + 20), (unsigned long)(start + 30));
    M33_EXPECT_STR(g_trace, expected);
}

namespace {

// Spins instead of blocking, so the switch to the other task has to come from the tick.
void slicer(void* arg) {
    const char* name = static_cast<const char*>(arg);
    for(int i = 0; i < 2; i++) {
        uint32_t t = kern_tick_count();
        while(kern_tick_count() == t) {
        }
        trace(name);
    }
    park();
}

} // namespace

M33_TEST(kernel_time_slicing_among_equals) {
    g_trace[0] = 0;
    // Holds both back until both exist; otherwise the first would run both its rounds and park
    // before the second was created.
    kern_scheduler_suspend();
    spawn(0, slicer, "a", 6, (void*)"a");
    spawn(1, slicer, "b", 6, (void*)"b");
    // This task, at 4, continues only when both helpers have parked.
    kern_scheduler_resume();
    // Each runs until its tick ends, then the other has its slice.
    finish(0);
    finish(1);
    M33_EXPECT_STR(g_trace, "a / b / a / b");
}

namespace {

KernStaticStreamBuffer g_sb_storage;
// One byte more than the capacity of 16 given at creation; the two numbers change together.
uint8_t g_sb_buffer[17];
KernStreamBuffer g_sb;

void stream_reader(void*) {
    uint8_t data[16];
    size_t n = kern_stream_buffer_receive(g_sb, data, sizeof(data), KERN_WAIT_FOREVER);
    char text[32];
    snprintf(text, sizeof(text), "read %u", unsigned(n));
    trace(text);
    park();
}

} // namespace

M33_TEST(kernel_stream_buffer_trigger_level) {
    g_trace[0] = 0;
    g_sb = kern_stream_buffer_create_static(&g_sb_storage, 16, 4, g_sb_buffer);
    spawn(0, stream_reader, "reader", 6); // waits: empty
    trace("send 3");
    kern_stream_buffer_send(g_sb, "abc", 3, 0); // below the trigger level: the reader sleeps on
    trace("send 2");
    // 3 + 2 = 5 bytes pass the trigger level of 4, and the reader takes all five in one receive.
    kern_stream_buffer_send(g_sb, "de", 2, 0);
    finish(0);
    // Bytes already there go at once; a full buffer takes a partial send only at the time-out.
    uint8_t data[16];
    M33_EXPECT(kern_stream_buffer_send(g_sb, "xy", 2, 0) == 2);
    M33_EXPECT(kern_stream_buffer_receive(g_sb, data, sizeof(data), 0) == 2);
    M33_EXPECT(kern_stream_buffer_send(g_sb, "0123456789abcdef", 16, 0) == 16);
    uint32_t start = kern_tick_count();
    // The 16 bytes before filled the buffer, so this one waits its 3 ticks and nothing is sent.
    M33_EXPECT(kern_stream_buffer_send(g_sb, "z", 1, 3) == 0);
    M33_EXPECT(kern_tick_count() - start == 3);
    M33_EXPECT_STR(g_trace, "send 3 / send 2 / read 5");
}

namespace {

void notified(void*) {
    uint32_t value = 0;
    // Waits on word 1, clears nothing on entry and all bits on exit; the value is read before that
    // clearing.
    int got = kern_task_notify_wait(1, 0, 0xFFFFFFFFu, &value, KERN_WAIT_FOREVER);
    char text[32];
    snprintf(text, sizeof(text), "got %d %lx", got, (unsigned long)value);
    trace(text);
    park();
}

} // namespace

M33_TEST(kernel_notifications) {
    g_trace[0] = 0;
    KernTask t = spawn(0, notified, "notified", 6);
    trace("notify word 0");
    kern_task_notify(t, 0, 0x1); // another word: no wake-up
    trace("notify word 1");
    kern_task_notify(t, 1, 0x30);
    M33_EXPECT(kern_task_notify_value(t, 1) == 0); // cleared on exit
    // The wait on word 1 leaves word 0 as it was notified.
    M33_EXPECT(kern_task_notify_value(t, 0) == 0x1);
    finish(0);
    M33_EXPECT_STR(g_trace, "notify word 0 / notify word 1 / got 1 30");
}
