/*
 * Checks the core's means of waiting and signalling between threads, interrupts and the timer
 * task. A scenario calls them directly, through in_isr from interrupt context, or from a spawned
 * helper that acts some ticks later; elapsed ticks then show how long a call blocked. Handlers and
 * thread functions capture nothing, so the objects and results they share with the scenario are
 * static. On a thread, a call that cannot proceed reports a resource error at time-out 0 and a
 * time-out error after waiting in vain.
 */
#include "tests/core/core_test.h"

using core_test::run;

namespace {

// Runs fn in interrupt context (USART1's line) from the calling thread.
void in_isr(void (*fn)()) {
    static void (*pending)();
    // The dispatcher is a plain function pointer and cannot capture fn, so it reads it from here;
    // it has to be stored before the line is made pending.
    pending = fn;
    kern_set_isr_dispatch([](uint32_t) { pending(); });
    kern_irq_enable(16 + 61, 1);
    // The handler runs before the next statement of the calling thread, so callers can read its
    // results right after in_isr returns.
    kern_irq_set_pending(16 + 61);
}

VelkThread* spawn(const char* name, int32_t (*fn)(void*), void* context = nullptr) {
    VelkThread* t = velk_thread_alloc_ex(name, 1024, fn, context);
    velk_thread_start(t);
    return t;
}

} // namespace

TEST(CoreSync, MessageQueue) {
    auto r = run([] {
        static VelkMessageQueue* q;
        q = velk_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t v = 1;
        SIM_CHECK_EQ(velk_message_queue_put(q, &v, 0), VelkStatusOk);
        SIM_CHECK_EQ(velk_message_queue_put(q, &v, 0), VelkStatusOk);
        SIM_CHECK(velk_message_queue_get_count(q) == 2 && velk_message_queue_get_space(q) == 0);
        // Full with two items: time-out 0 fails at once, while 10 below blocks for exactly 10
        // ticks first.
        SIM_CHECK_EQ(velk_message_queue_put(q, &v, 0), VelkStatusErrorResource);
        uint32_t t0 = velk_get_tick();
        SIM_CHECK_EQ(velk_message_queue_put(q, &v, 10), VelkStatusErrorTimeout);
        SIM_CHECK_EQ(velk_get_tick() - t0, 10);
        // From an interrupt only time-out 0 is allowed; a refused call leaves the queue as it was,
        // also when it has room.
        static VelkStatus isr_status[5];
        // Starts with [1, 1]. The get leaves [1], the next two calls are refused for their
        // non-zero time-out although they could succeed, and the last put gives [1, 9]. The queue
        // holds copies, since x is gone when 9 is read later.
        in_isr([] {
            uint32_t x = 9, taken = 0;
            isr_status[0] = velk_message_queue_put(q, &x, 10); // full
            isr_status[1] = velk_message_queue_get(q, &taken, 0);
            isr_status[2] = velk_message_queue_put(q, &x, 10); // room for one
            isr_status[3] = velk_message_queue_get(q, &taken, 1);
            isr_status[4] = velk_message_queue_put(q, &x, 0);
        });
        SIM_CHECK_EQ(isr_status[0], VelkStatusErrorParameter);
        SIM_CHECK_EQ(isr_status[1], VelkStatusOk);
        SIM_CHECK_EQ(isr_status[2], VelkStatusErrorParameter);
        SIM_CHECK_EQ(isr_status[3], VelkStatusErrorParameter);
        SIM_CHECK_EQ(isr_status[4], VelkStatusOk);
        SIM_CHECK_EQ(velk_message_queue_get_count(q), 2);
        // The same with interrupts masked on a thread.
        uint32_t out = 0;
        velk_message_queue_get(q, &out, 0);
        kern_disable_interrupts();
        VelkStatus masked_put = velk_message_queue_put(q, &v, 10);
        kern_enable_interrupts();
        SIM_CHECK_EQ(masked_put, VelkStatusErrorParameter);
        SIM_CHECK_EQ(velk_message_queue_get_count(q), 1);
        SIM_CHECK_EQ(out, 1);
        velk_message_queue_get(q, &out, 0);
        SIM_CHECK_EQ(out, 9);
        SIM_CHECK_EQ(velk_message_queue_get(q, &out, 0), VelkStatusErrorResource);
        // A blocked reader gets an item put later by another thread.
        spawn("Putter", [](void*) -> int32_t {
            velk_delay_tick(4);
            uint32_t x = 77;
            velk_message_queue_put(q, &x, VelkWaitForever);
            return 0;
        });
        t0 = velk_get_tick();
        SIM_CHECK(velk_message_queue_get(q, &out, VelkWaitForever) == VelkStatusOk && out == 77);
        SIM_CHECK_EQ(velk_get_tick() - t0, 4);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreSync, SemaphoreAndMutex) {
    auto r = run([] {
        // Maximum 1, initial 1: a second acquire finds nothing, and a release above the maximum
        // returns an error instead of crashing.
        VelkSemaphore* bin = velk_semaphore_alloc(1, 1);
        SIM_CHECK_EQ(velk_semaphore_acquire(bin, 0), VelkStatusOk);
        SIM_CHECK_EQ(velk_semaphore_acquire(bin, 0), VelkStatusErrorResource);
        SIM_CHECK_EQ(velk_semaphore_release(bin), VelkStatusOk);
        SIM_CHECK_EQ(velk_semaphore_release(bin), VelkStatusErrorResource);
        VelkSemaphore* counting = velk_semaphore_alloc(3, 1);
        SIM_CHECK(velk_semaphore_get_count(counting) == 1 && velk_semaphore_get_space(counting) == 2);
        static VelkSemaphore* s;
        s = counting;
        static VelkStatus isr_status[2];
        in_isr([] {
            // Refused for its non-zero time-out though a unit is free; the release counts, taking
            // 1 to 2.
            isr_status[0] = velk_semaphore_acquire(s, 5);
            isr_status[1] = velk_semaphore_release(s);
        });
        SIM_CHECK(isr_status[0] == VelkStatusErrorParameter && isr_status[1] == VelkStatusOk);
        SIM_CHECK_EQ(velk_semaphore_get_count(counting), 2);

        static VelkMutex* m;
        m = velk_mutex_alloc(VelkMutexTypeRecursive);
        SIM_CHECK(velk_mutex_acquire(m, 0) == VelkStatusOk && velk_mutex_acquire(m, 0) == VelkStatusOk);
        SIM_CHECK_EQ(velk_mutex_get_owner(m), velk_thread_get_current_id());
        static VelkStatus other[3];
        auto attempt = [](void* index) -> int32_t {
            other[reinterpret_cast<uintptr_t>(index)] = velk_mutex_acquire(m, 0);
            if(other[reinterpret_cast<uintptr_t>(index)] == VelkStatusOk) velk_mutex_release(m);
            return 0;
        };
        velk_thread_join(spawn("Other", attempt, reinterpret_cast<void*>(0)));
        // The recursive mutex was acquired twice, so one release leaves it held and the second
        // attempt still fails; the third follows the last release.
        velk_mutex_release(m);
        velk_thread_join(spawn("Other", attempt, reinterpret_cast<void*>(1)));
        velk_mutex_release(m);
        velk_thread_join(spawn("Other", attempt, reinterpret_cast<void*>(2)));
        SIM_CHECK(other[0] == VelkStatusErrorResource && other[1] == VelkStatusErrorResource && other[2] == VelkStatusOk);
        SIM_CHECK_EQ(velk_mutex_get_owner(m), nullptr);

        VelkMutex* normal = velk_mutex_alloc(VelkMutexTypeNormal);
        SIM_CHECK_EQ(velk_mutex_release(normal), VelkStatusErrorResource);
        static VelkStatus isr_mutex;
        static VelkMutex* n;
        n = normal;
        // Unlike a queue, a mutex refuses interrupt context even with time-out 0, and with its own
        // status.
        in_isr([] { isr_mutex = velk_mutex_acquire(n, 0); });
        SIM_CHECK_EQ(isr_mutex, VelkStatusErrorISR);
        velk_mutex_free(normal);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreSync, InvalidAllocationsStopTheSystem) {
    // More initial units than the maximum, a maximum of 0, a queue or stream buffer without
    // capacity and event flag bit 24 are refused by a check. Such a failure ends the run, so every
    // case gets its own.
    void (*cases[])() = {
        [] { velk_semaphore_alloc(1, 2); },
        [] { velk_semaphore_alloc(0, 0); },
        [] { velk_message_queue_alloc(0, 4); },
        [] { velk_stream_buffer_alloc(0, 1); },
        [] { velk_event_flag_set(velk_event_flag_alloc(), 1u << 24); },
    };
    for(auto fn : cases) {
        auto r = run(fn);
        EXPECT_CRASH(r, "Test", "velk_check failed");
    }
    auto r = run([] { velk_mutex_alloc(VelkMutexType(2)); });
    EXPECT_CRASH(r, "Test", "Fatal Error");
}

TEST(CoreSync, EventFlag) {
    auto r = run([] {
        static VelkEventFlag* f;
        f = velk_event_flag_alloc();
        SIM_CHECK_EQ(velk_event_flag_set(f, 0x1), 0x1);
        // Flags and status share one return word, hence the cast. A failed wait for both bits must
        // leave the bit that is set.
        SIM_CHECK_EQ(velk_event_flag_wait(f, 0x3, VelkFlagWaitAll, 0), uint32_t(VelkStatusErrorResource));
        SIM_CHECK_EQ(velk_event_flag_get(f), 0x1);
        uint32_t t0 = velk_get_tick();
        SIM_CHECK_EQ(velk_event_flag_wait(f, 0x2, VelkFlagWaitAny, 20), uint32_t(VelkStatusErrorTimeout));
        SIM_CHECK_EQ(velk_get_tick() - t0, 20);
        SIM_CHECK_EQ(velk_event_flag_set(f, 0x6), 0x7);
        // The whole value comes back, not just the bit asked for: 0x1 | 0x6 = 0x7. NoClear leaves
        // it; the next wait removes 0x2, leaving 0x5.
        SIM_CHECK_EQ(velk_event_flag_wait(f, 0x2, VelkFlagNoClear, 0), 0x7);
        SIM_CHECK_EQ(velk_event_flag_wait(f, 0x2, VelkFlagWaitAny, 0), 0x7); // value before clearing
        // Returns the value before clearing, like wait: 0x5, with 0x4 left.
        SIM_CHECK_EQ(velk_event_flag_clear(f, 0x1), 0x5);
        SIM_CHECK_EQ(velk_event_flag_get(f), 0x4);
        // From an interrupt the change is deferred to the timer task: a waiter wakes once it ran.
        static uint32_t isr_result;
        in_isr([] { isr_result = velk_event_flag_set(f, 0x10); });
        // Just the requested bit, without the 0x4 already set, because the change has not been
        // applied yet.
        SIM_CHECK_EQ(isr_result, 0x10);
        SIM_CHECK_EQ(velk_event_flag_wait(f, 0x10, VelkFlagWaitAny, 5), 0x14);
        velk_event_flag_free(f);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreSync, StreamBufferTriggerLevel) {
    auto r = run([] {
        static VelkStreamBuffer* sb;
        // 16 bytes of room, and a blocked receive wakes once 4 bytes are in, so the single-byte
        // sends at ticks 10 to 40 produce one read of 4.
        sb = velk_stream_buffer_alloc(16, 4);
        spawn("Sender", [](void*) -> int32_t {
            for(uint8_t i = 0; i < 6; i++) {
                velk_delay_tick(10);
                velk_stream_buffer_send(sb, &i, 1, 0);
            }
            return 0;
        });
        uint8_t data[16] = {};
        uint32_t t0 = velk_get_tick();
        size_t n = velk_stream_buffer_receive(sb, data, sizeof(data), VelkWaitForever);
        SIM_CHECK(n == 4 && velk_get_tick() - t0 == 40 && data[3] == 3);
        // The next byte comes at tick 50, so this wait ends empty at 45.
        n = velk_stream_buffer_receive(sb, data, sizeof(data), 5);
        SIM_CHECK(n == 0 && velk_get_tick() - t0 == 45);
        velk_delay_tick(30);
        SIM_CHECK_EQ(velk_stream_buffer_bytes_available(sb), 2);
        uint8_t big[20] = {};
        // Bytes sent at 50 and 60 are waiting at tick 75; 16 - 2 leaves room for 14 of the 20, and
        // a send with time-out 0 writes that part.
        SIM_CHECK_EQ(velk_stream_buffer_send(sb, big, sizeof(big), 0), 14);
        SIM_CHECK_EQ(velk_stream_buffer_spaces_available(sb), 0);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreSync, KernelTimerRunsOnTimerTaskAndRestarts) {
    auto r = run([] {
        static uint32_t fired[4];
        static int count;
        static const char* task;
        VelkTimer* t = velk_timer_alloc([](void*) {
            if(count < 4) fired[count++] = velk_get_tick();
            task = kern_task_name(NULL);
        }, VelkTimerTypePeriodic, nullptr);
        uint32_t t0 = velk_get_tick();
        velk_timer_start(t, 100);
        velk_delay_tick(50);
        SIM_CHECK(velk_timer_is_running(t));
        velk_timer_start(t, 100); // restarts the period from now
        velk_delay_tick(260);
        velk_timer_stop(t);
        // Long enough for two more periods, so a timer that kept running would raise the count.
        velk_delay_tick(200);
        // Restarted at 50: fires at 150 and 250; stopped at 310, before the third period ends.
        SIM_CHECK_EQ(count, 2);
        SIM_CHECK_EQ(fired[0] - t0, 150);
        SIM_CHECK_EQ(fired[1] - t0, 250);
        SIM_CHECK(task && std::string(task) == "TimersSrv");
        SIM_CHECK(!velk_timer_is_running(t));
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreSync, ApiLockReleasesTheWaiterWhenTheServerUnlocks) {
    auto r = run([] {
        static VelkApiLock lock;
        // Created locked, so the wait below blocks until Server unlocks 7 ticks later and then
        // frees the lock; the second half needs a new one.
        lock = api_lock_alloc_locked();
        spawn("Server", [](void*) -> int32_t {
            velk_delay_tick(7);
            api_lock_unlock(lock);
            return 0;
        });
        uint32_t t0 = velk_get_tick();
        api_lock_wait_unlock_and_free(lock);
        SIM_CHECK_EQ(velk_get_tick() - t0, 7);
        // A lock unlocked before the wait does not block.
        lock = api_lock_alloc_locked();
        api_lock_unlock(lock);
        t0 = velk_get_tick();
        api_lock_wait_unlock_and_free(lock);
        SIM_CHECK_EQ(velk_get_tick(), t0);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}
