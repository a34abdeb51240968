// The simulated kernel on its own: scheduling, virtual time, interrupts and every object type.
// Each scenario runs in a forked child (sim_run) and writes a trace the parent compares.
#include <gtest/gtest.h>

#include <kernel/kernel_sim.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/sim_harness.h"

// The application hooks the core runtime provides in the image; here plain static memory.
static KernStaticTask idle_tcb, timer_tcb;
// Both stacks are counted in 32-bit words, so the 128 and 256 reported by the two hooks below must
// stay equal to these array lengths.
static uint32_t idle_stack[128], timer_stack[256];
extern "C" void kern_app_get_idle_task_memory(KernStaticTask** tcb, void** stack, uint32_t* words) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = 128;
}
// Same contract as the idle hook, with 256 words. This storage backs the timer task, which runs at
// priority 2; several tests below rely on it being outranked by their own tasks.
extern "C" void kern_app_get_timer_task_memory(KernStaticTask** tcb, void** stack, uint32_t* words) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = 256;
}
extern "C" void kern_app_assert_failed(const char* file, int line) {
    // Prints what follows the last slash of the path, so the expected text does not depend on the
    // build directory.
    sim_harness_print("assert %s:%d\n", std::strrchr(file, '/') + 1, line);
    // 42 is the exit code KernelAssertionOnMisuse expects, distinct from the 0, 3 and 5 the other
    // scenarios end with.
    kern_exit(42);
}
extern "C" void kern_app_task_switched_in(KernTask) {}

namespace {

// Trace lines carry the tick (or the time in microseconds where noted).
void trace(const char* what) { sim_harness_print("%u %s\n", kern_tick_count(), what); }

// Storage and handle of one statically created task. The control block and stack are in use for as
// long as the task exists, so a Task must outlive it; once the task is deleted, start() may be
// called again on the same object.
struct Task {
    KernStaticTask tcb;
    // The length must match the 64 words that start() passes to the kernel.
    uint32_t stack[64];
    // Filled when the create call returns. Code that notifies or deletes a task goes through this
    // field, so start() has to come first.
    KernTask handle = nullptr;
    void start(const char* name, uint32_t prio, KernTaskFn fn, void* arg = nullptr) {
        handle = kern_task_create_static(fn, name, 64, arg, prio, stack, &tcb);
    }
};

// Shared by the scenarios of this file. Each run happens in a forked child, so what one scenario
// does to these objects is gone before the next one begins.
Task tasks[6];
KernStaticSemaphore sem_storage;
KernSemaphore sem;
KernStaticQueue queue_storage;
// Room for 16 items of 4 bytes, the largest queue created here. BlockingCallsTimeOutAtTheirTick
// uses just the first 2 * 4 bytes.
uint8_t queue_buffer[16 * 4];
KernQueue queue;

// Runs setup in the child and then starts the scheduler, so tasks created in setup do not run
// until all of them exist. The parameter is a plain function pointer: the lambdas passed in cannot
// capture, which is why the tests share objects through globals and function-local statics.
SimRunResult run(void (*setup)()) {
    return sim_run([setup] {
        setup();
        kern_scheduler_start();
    });
}

} // namespace

// "high" runs first and blocks at tick 0, which lets "low" reach its give. The switch happens
// before the give returns, so "high woke" comes ahead of "low after give" although no time passes
// between them.
TEST(Kernel, HigherPriorityTaskPreemptsInsideTheCallThatReadiesIt) {
    auto r = run([] {
        sem = kern_semaphore_create_binary_static(&sem_storage);
        tasks[0].start("high", 10, [](void*) {
            trace("high waits");
            kern_semaphore_take(sem, KERN_WAIT_FOREVER);
            trace("high woke");
            // Blocks "high" again so that "low" can come back from its give; 0 + 5 gives the tick
            // of the last line.
            kern_task_delay(5);
            trace("high after delay");
            kern_exit(0);
        });
        tasks[1].start("low", 5, [](void*) {
            trace("low gives");
            kern_semaphore_give(sem);
            trace("low after give");
            for(;;) kern_task_delay(100);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "0 high waits\n0 low gives\n0 high woke\n0 low after give\n5 high after delay\n");
}

// Tasks of one priority run in creation order, and a yield puts the caller behind its equals: a0
// b0 c0, then a1 b1 c1.
TEST(Kernel, EqualPrioritiesRunFirstComeAndYieldInTurn) {
    auto r = run([] {
        for(int i = 0; i < 3; i++)
            tasks[i].start(i == 0 ? "a" : i == 1 ? "b" : "c", 7, [](void* arg) {
                const char* name = static_cast<const char*>(arg);
                for(int n = 0; n < 2; n++) {
                    sim_harness_print("%s%d ", name, n);
                    kern_task_yield();
                }
                // "c" is last in the round, so "a" and "b" have already suspended themselves when
                // it ends the run.
                if(name[0] == 'c') kern_exit(0);
                kern_task_suspend(nullptr);
            }, (void*)(i == 0 ? "a" : i == 1 ? "b" : "c"));
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "a0 b0 c0 a1 b1 c1 ");
}

// An hour is 3600 * 1000 = 3,600,000 ticks of 1 ms, or 3,600,000,000,000 ns. The tick count and
// the nanosecond clock must agree after the jump.
TEST(Kernel, IdleTimeJumpsToTheNextEventSoAnIdleHourIsCheap) {
    auto r = run([] {
        tasks[0].start("sleeper", 3, [](void*) {
            kern_task_delay(3600u * 1000u);
            sim_harness_print("%u %llu\n", kern_tick_count(), (unsigned long long)kern_time_ns());
            kern_exit(0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "3600000 3600000000000\n");
}

// Each time-out counts from the tick of its own call: 3 + 10 = 13 for the receive, 13 + 4 = 17 for
// the send, 17 + 2 = 19 for the notification.
TEST(Kernel, BlockingCallsTimeOutAtTheirTick) {
    auto r = run([] {
        queue = kern_queue_create_static(&queue_storage, 2, 4, queue_buffer);
        tasks[0].start("t", 3, [](void*) {
            uint32_t v = 7;
            kern_task_delay(3); // start at tick 3
            // A wait of 0 ticks fails at once on the empty queue and leaves the time at tick 3.
            SIM_CHECK_EQ(kern_queue_receive(queue, &v, 0), 0);
            SIM_CHECK_EQ(kern_queue_receive(queue, &v, 10), 0);
            trace("receive timed out");
            // Two sends fill the queue of length 2. The third is refused at once, and the fourth
            // waits its 4 ticks for a space nobody frees.
            SIM_CHECK_EQ(kern_queue_send(queue, &v, 0), 1);
            SIM_CHECK_EQ(kern_queue_send(queue, &v, 0), 1);
            SIM_CHECK_EQ(kern_queue_send(queue, &v, 0), 0);
            SIM_CHECK_EQ(kern_queue_send(queue, &v, 4), 0);
            trace("send timed out");
            SIM_CHECK(kern_queue_count(queue) == 2 && kern_queue_spaces(queue) == 0);
            uint32_t bits = 0;
            SIM_CHECK_EQ(kern_task_notify_wait(0, 0, ~0u, &bits, 2), 0);
            trace("notify timed out");
            kern_exit(0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "13 receive timed out\n17 send timed out\n19 notify timed out\n");
}

// The event raises interrupt 21 at 2.5 ms while "spinner" is running. The handler's give readies
// "waiter", whose priority 9 beats 4, so it runs as the handler returns, at the same nanosecond
// and outside interrupt context.
TEST(Kernel, InterruptRunsInInterruptContextAndItsWakeupSwitchesOnReturn) {
    auto r = run([] {
        sem = kern_semaphore_create_binary_static(&sem_storage);
        // The handler receives the same number that was enabled and set pending, here 16 + 5 = 21.
        kern_set_isr_dispatch([](uint32_t exc) {
            SIM_CHECK(kern_in_isr());
            sim_harness_print("isr %u in_isr=%d\n", exc, kern_in_isr());
            int woken = 0;
            kern_semaphore_give_from_isr(sem, &woken);
            sim_harness_print("isr woken=%d\n", woken);
        });
        kern_irq_enable(16 + 5, 1);
        // 2,500,000 ns lies between ticks 2 and 3, so the wake-up time shows that the switch did
        // not wait for a tick.
        kern_event_schedule(2500000, [](void*) { kern_irq_set_pending(16 + 5); }, nullptr);
        tasks[0].start("waiter", 9, [](void*) {
            kern_semaphore_take(sem, KERN_WAIT_FOREVER);
            sim_harness_print("waiter at %llu, in_isr=%d\n", (unsigned long long)kern_time_ns(), kern_in_isr());
            kern_exit(0);
        });
        tasks[1].start("spinner", 4, [](void*) {
            // Keeps the CPU busy: time passes through the cycle counter only.
            for(;;) kern_cycle_counter();
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "isr 21 in_isr=1\nisr woken=1\nwaiter at 2500000, in_isr=0\n");
}

// An interrupt raised while masked stays pending and is taken when the mask is lifted. The one
// from 10 us arrives at 20 us, the end of the critical section; the one from 30 us arrives at 40
// us, when interrupts are enabled again.
TEST(Kernel, MaskedInterruptsAreDeliveredWhenUnmasked) {
    auto r = run([] {
        kern_set_isr_dispatch([](uint32_t) { sim_harness_print("isr at %llu\n", (unsigned long long)kern_time_ns() / 1000); });
        kern_irq_enable(20, 1);
        kern_event_schedule(10000, [](void*) { kern_irq_set_pending(20); }, nullptr);
        kern_event_schedule(30000, [](void*) { kern_irq_set_pending(20); }, nullptr);
        tasks[0].start("t", 3, [](void*) {
            kern_enter_critical();
            // Passes the 10 us event inside the critical section, so the interrupt is pending by
            // the time of the exit.
            kern_busy_wait_ns(20000);
            sim_harness_print("exit critical at %llu\n", (unsigned long long)kern_time_ns() / 1000);
            kern_exit_critical();
            kern_disable_interrupts();
            SIM_CHECK(kern_interrupts_masked());
            kern_busy_wait_ns(20000);
            sim_harness_print("enable at %llu\n", (unsigned long long)kern_time_ns() / 1000);
            // The pending interrupt has to be taken inside this call, because the run ends on the
            // next line; "isr at 40" would be missing otherwise.
            kern_enable_interrupts();
            kern_exit(0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "exit critical at 20\nisr at 20\nenable at 40\nisr at 40\n");
}

// The wait starts at tick 1, or 1,000,000 ns. 250 * 160 = 40,000 cycles take 250,000 ns at 160
// cycles per microsecond, so the loop must end at 1,250,000 ns with no overshoot.
TEST(Kernel, CycleCounterBusyWaitEndsExactly) {
    auto r = run([] {
        tasks[0].start("t", 3, [](void*) {
            kern_task_delay(1);
            uint32_t start = kern_cycle_counter();
            // The unsigned difference stays right even if the counter wraps between the two
            // readings.
            while(kern_cycle_counter() - start < 250u * 160u) {
            }
            sim_harness_print("%llu\n", (unsigned long long)kern_time_ns());
            kern_exit(0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "1250000\n");
}

// Neither task blocks inside its loop, so the tick alone moves the CPU between them. Each pass
// works for one whole tick, which puts "a" on the even ticks and "b" on the odd ones.
TEST(Kernel, BusyTasksOfEqualPriorityShareTheCpuAtEachTick) {
    auto r = run([] {
        for(int i = 0; i < 2; i++)
            tasks[i].start(i ? "b" : "a", 6, [](void* arg) {
                const char* name = static_cast<const char*>(arg);
                for(int n = 0; n < 3; n++) {
                    sim_harness_print("%s@%u ", name, kern_tick_count());
                    kern_busy_wait_ns(1000000); // one tick of work
                }
                // "b" prints the last entry, so the trace is complete when it ends the run.
                if(name[0] == 'b') kern_exit(0);
                kern_task_suspend(nullptr);
            }, (void*)(i ? "b" : "a"));
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "a@0 b@1 a@2 b@3 a@4 b@5 ");
}

// "high" blocks on the mutex at tick 1 and lifts "low" from 3 to 9. "low" then works from 1 ms to
// 4 ms, and "medium", ready from tick 2 at priority 6, has to wait. The give at tick 4 hands over
// to "high", and "low" is back at 3 afterwards.
TEST(Kernel, MutexHolderInheritsTheWaitersPriority) {
    static KernStaticMutex ms;
    static KernMutex m;
    auto r = run([] {
        m = kern_mutex_create_static(&ms, 0);
        tasks[0].start("low", 2 + 1, [](void*) {
            kern_mutex_take(m, KERN_WAIT_FOREVER);
            trace("low holds");
            kern_task_delay(1); // lets high and medium start
            sim_harness_print("low prio %u\n", kern_task_priority(nullptr));
            kern_busy_wait_ns(3000000);
            trace("low releases");
            SIM_CHECK_EQ(kern_mutex_give(m), 1);
            // Printed late: the give lets "high" run, then "medium", and "low" gets here once both
            // are blocked or suspended.
            sim_harness_print("low prio %u\n", kern_task_priority(nullptr));
            for(;;) kern_task_delay(1000);
        });
        tasks[1].start("high", 9, [](void*) {
            kern_task_delay(1);
            trace("high waits");
            SIM_CHECK_EQ(kern_mutex_take(m, KERN_WAIT_FOREVER), 1);
            trace("high holds");
            SIM_CHECK_EQ(kern_mutex_give(m), 1);
            // The second give is refused because the mutex was already released on the line
            // before.
            SIM_CHECK_EQ(kern_mutex_give(m), 0);
            // Keeps the run going until tick 14, long enough for "medium" to finish at tick 5 and
            // for "low" to print its restored priority.
            kern_task_delay(10);
            kern_exit(0);
        });
        tasks[2].start("medium", 6, [](void*) {
            // Wakes "medium" at tick 2, in the middle of the 3 ms that "low" spends holding the
            // mutex.
            kern_task_delay(2);
            trace("medium runs");
            kern_busy_wait_ns(1000000);
            kern_task_suspend(nullptr);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    // Without inheritance "medium runs" would come before "low releases".
    EXPECT_EQ(r.output, "0 low holds\n1 high waits\nlow prio 9\n4 low releases\n4 high holds\n4 medium runs\nlow prio 3\n");
}

// "a" takes the mutex twice, so the give at tick 1 leaves it held and "b" still blocked. The
// second give, at tick 2, frees it, and "b" gets the CPU when "a" blocks.
TEST(Kernel, RecursiveMutexNeedsAsManyGives) {
    static KernStaticMutex ms;
    static KernMutex m;
    auto r = run([] {
        m = kern_mutex_create_static(&ms, 1);
        tasks[0].start("a", 5, [](void*) {
            SIM_CHECK(kern_mutex_take(m, 0) && kern_mutex_take(m, 0));
            SIM_CHECK_EQ(kern_mutex_holder(m), kern_task_current());
            kern_task_delay(1);
            SIM_CHECK(kern_mutex_give(m));
            // Gives "b" a chance to run after the first give; if one give were enough, it would
            // print "1 b holds".
            kern_task_delay(1);
            SIM_CHECK(kern_mutex_give(m));
            kern_task_delay(5);
            kern_exit(0);
        });
        tasks[1].start("b", 4, [](void*) {
            SIM_CHECK_EQ(kern_mutex_take(m, 0), 0);
            SIM_CHECK_EQ(kern_mutex_take(m, KERN_WAIT_FOREVER), 1);
            trace("b holds");
            for(;;) kern_task_delay(100);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "2 b holds\n");
}

// The handler's request to set bit 0x2 is carried out later by the timer task. "busy" at priority
// 3 outranks that task until it blocks at tick 3, so the waiter wakes at 3 and not at 1, with both
// bits seen and then cleared.
TEST(Kernel, EventGroupWaitAllClearAndDeferredSetFromInterrupt) {
    static KernStaticEventGroup gs;
    static KernEventGroup g;
    auto r = run([] {
        g = kern_event_group_create_static(&gs);
        kern_set_isr_dispatch([](uint32_t) {
            int woken = 0;
            SIM_CHECK_EQ(kern_event_group_set_bits_from_isr(g, 0x2, &woken), 1);
            SIM_CHECK_EQ(kern_event_group_get_bits(g), 0x1); // deferred to the timer task
        });
        kern_irq_enable(30, 1);
        tasks[0].start("waiter", 8, [](void*) {
            kern_event_group_set_bits(g, 0x1);
            // With one of the two bits present, the wait of 0 ticks fails and returns the current
            // bits. It must not clear 0x1: the handler later checks that it is still set, and the
            // second wait needs it.
            SIM_CHECK_EQ(kern_event_group_wait_bits(g, 0x3, 1, 1, 0), 0x1);
            uint32_t v = kern_event_group_wait_bits(g, 0x3, 1, 1, KERN_WAIT_FOREVER);
            sim_harness_print("%u woke with %x, now %x\n", kern_tick_count(), v, kern_event_group_get_bits(g));
            kern_exit(0);
        });
        tasks[1].start("busy", 3, [](void*) {
            kern_task_delay(1);
            kern_irq_set_pending(30);
            trace("busy after isr");
            kern_busy_wait_ns(2000000);
            trace("busy blocks");
            kern_task_delay(100);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    // The waiter wakes only when "TimersSrv" (priority 2) runs, after "busy" blocked.
    EXPECT_EQ(r.output, "1 busy after isr\n3 busy blocks\n3 woke with 3, now 0\n");
}

TEST(Kernel, StreamBufferWakesItsReceiverAtTheTriggerLevel) {
    static KernStaticStreamBuffer ss;
    // One byte more than the capacity of 16 passed to the create call; sb_buffer further down
    // follows the same rule with 5 bytes for 4.
    static uint8_t buf[17];
    static KernStreamBuffer sb;
    auto r = run([] {
        sb = kern_stream_buffer_create_static(&ss, 16, 4, buf);
        tasks[0].start("rx", 8, [](void*) {
            char data[16] = {};
            size_t n = kern_stream_buffer_receive(sb, data, sizeof(data), KERN_WAIT_FOREVER);
            // The received bytes carry no terminator, so the print is limited to the n bytes
            // returned.
            sim_harness_print("%u got %zu %.*s\n", kern_tick_count(), n, int(n), data);
            n = kern_stream_buffer_receive(sb, data, sizeof(data), 5);
            sim_harness_print("%u got %zu\n", kern_tick_count(), n);
            kern_exit(0);
        });
        tasks[1].start("tx", 4, [](void*) {
            // One byte goes in at each of the ticks 1 to 6: "abcd" reaches the trigger level at
            // tick 4, while "e" and "f" remain for the second receive, which ends at 4 + 5 = 9.
            for(const char* c = "abcdef"; *c; c++) {
                kern_task_delay(1);
                kern_stream_buffer_send(sb, c, 1, 0);
            }
            for(;;) kern_task_delay(100);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // The fourth byte wakes the receiver; the next wait ends at its time-out with the two bytes below
    // the trigger level.
    EXPECT_EQ(r.output, "4 got 4 abcd\n9 got 2\n");
}

// A repeating timer of 10 ticks fires at 10 and 20. Starting it again at tick 25 drops the old
// phase, so it fires at 35 and 45 instead of 30 and 40.
TEST(Kernel, SoftwareTimersKeepTheirPhaseAndRestartFromNow) {
    static KernStaticTimer ts;
    static KernTimer t;
    auto r = run([] {
        t = kern_timer_create_static(&ts, "p", 10, 1, nullptr, [](KernTimer) {
            sim_harness_print("fire %u\n", kern_tick_count());
        });
        tasks[0].start("ctl", 5, [](void*) {
            SIM_CHECK(kern_timer_start(t, 0));
            kern_task_delay(25);
            SIM_CHECK(kern_timer_start(t, 0)); // restart at 25: next at 35
            kern_task_delay(20);
            // Runs at tick 45, when the timer is due as well. That expiry still counts, and the
            // stop prevents the ones at 55, 65 and 75, which would fall within or at the end of
            // the following delay.
            SIM_CHECK(kern_timer_stop(t, 0));
            kern_task_delay(30);
            kern_exit(0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "fire 10\nfire 20\nfire 35\nfire 45\n");
}

// Timer calls are commands queued for the timer task. "ctl" has priority 5 and does not block in
// the loop, so that task cannot empty the queue: 32 of the 40 starts are accepted and 8 are
// refused.
TEST(Kernel, TimerCommandQueueCanBeFull) {
    static KernStaticTimer ts;
    static KernTimer t;
    auto r = run([] {
        t = kern_timer_create_static(&ts, "p", 10, 0, nullptr, [](KernTimer) {});
        tasks[0].start("ctl", 5, [](void*) {
            int accepted = 0;
            for(int i = 0; i < 40; i++) accepted += kern_timer_start(t, 0);
            // Each accepted start returns 1 and each refused one 0, so the sum is the number of
            // commands that fitted.
            sim_harness_print("accepted %d\n", accepted);
            // Waiting lets "TimersSrv" drain its queue, so the command gets in.
            SIM_CHECK_EQ(kern_timer_start(t, 3), 1);
            trace("accepted after waiting");
            kern_exit(0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "accepted 32\n0 accepted after waiting\n");
}

// What ends the wait is the notification, not its value: the one at tick 2 carries no bits and
// still wakes "w" with 0. The one at tick 4 delivers 0x30.
TEST(Kernel, NotifyOfZeroBitsStillWakes) {
    auto r = run([] {
        tasks[0].start("w", 6, [](void*) {
            uint32_t v = 0;
            SIM_CHECK_EQ(kern_task_notify_wait(1, 0, 0xFFFFFFFF, &v, KERN_WAIT_FOREVER), 1);
            sim_harness_print("%u woke value %x\n", kern_tick_count(), v);
            SIM_CHECK_EQ(kern_task_notify_wait(1, 0, 0, &v, KERN_WAIT_FOREVER), 1);
            sim_harness_print("%u woke value %x\n", kern_tick_count(), v);
            kern_exit(0);
        });
        tasks[1].start("n", 4, [](void*) {
            kern_task_delay(2);
            // Addresses index 1 of "w", the index it waits on. The handle is already valid because
            // setup started that task before the scheduler ran.
            kern_task_notify(tasks[0].handle, 1, 0);
            kern_task_delay(2);
            kern_task_notify(tasks[0].handle, 1, 0x30);
            for(;;) kern_task_delay(100);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "2 woke value 0\n4 woke value 30\n");
}

// The victim prints at ticks 0 and 2 and is asleep when the reaper deletes it at tick 3. A new
// task then takes over the same control block and stack and runs within that tick.
TEST(Kernel, DeletedTaskNeverRunsAgainAndStorageCanBeReused) {
    auto r = run([] {
        tasks[0].start("victim", 4, [](void*) {
            for(;;) {
                trace("victim");
                kern_task_delay(2);
            }
        });
        tasks[1].start("reaper", 6, [](void*) {
            kern_task_delay(3);
            kern_task_delete(tasks[0].handle);
            trace("deleted");
            // Must come after the delete, since it reuses the victim's storage. Priority 4 is
            // below the reaper's 6, so the new task starts when the reaper blocks in its loop.
            tasks[0].start("again", 4, [](void*) {
                trace("again");
                kern_exit(0);
            });
            for(;;) kern_task_delay(100);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "0 victim\n2 victim\n3 deleted\n3 again\n");
}

// With the scheduler suspended, the give readies "high" but "low" keeps the CPU. The switch takes
// place inside the resume, and "high" ends the run before "never" can be printed.
TEST(Kernel, SuspendedSchedulerDefersTheSwitch) {
    auto r = run([] {
        sem = kern_semaphore_create_binary_static(&sem_storage);
        tasks[0].start("high", 9, [](void*) {
            kern_semaphore_take(sem, KERN_WAIT_FOREVER);
            trace("high");
            kern_exit(0);
        });
        tasks[1].start("low", 3, [](void*) {
            kern_scheduler_suspend();
            SIM_CHECK_EQ(kern_scheduler_state(), KernSchedulerSuspended);
            kern_semaphore_give(sem);
            trace("low still running");
            kern_scheduler_resume();
            trace("never");
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "0 low still running\n0 high\n");
}

// Nobody gives the semaphore and no event or time-out is pending, so nothing could ever wake the
// task; the run ends with the hang code set beforehand.
TEST(Kernel, HangIsReportedWithEveryTask) {
    auto r = run([] {
        kern_set_hang_exit_code(5);
        sem = kern_semaphore_create_binary_static(&sem_storage);
        tasks[0].start("stuck", 5, [](void*) { kern_semaphore_take(sem, KERN_WAIT_FOREVER); });
    });
    EXPECT_EQ(r.exit_code, 5) << r.describe();
}

// A watch event fires like any other while something else keeps the system going, but an idle
// system with nothing else pending is a hang at once.
TEST(Kernel, WatchEventsDoNotKeepAnIdleSystemAlive) {
    // Being static, it can be used by both setup functions without a capture.
    static const auto watch = [](void*) { sim_harness_print("watch at %llu\n", (unsigned long long)kern_time_ns()); };
    auto alive = run([] {
        // Fires at 1 s because the sleeper's 2000 ticks keep the system going until 2 s.
        kern_event_schedule_watch(1000000000, watch, nullptr);
        tasks[0].start("sleeper", 5, [](void*) {
            kern_task_delay(2000);
            kern_exit(0);
        });
    });
    EXPECT_EQ(alive.exit_code, 0) << alive.describe();
    EXPECT_EQ(alive.output, "watch at 1000000000\n");
    auto idle = run([] {
        kern_set_hang_exit_code(5);
        kern_event_schedule_watch(1000000000, watch, nullptr);
        // An ordinary event, which would keep the system going until 2 s. The task cancels it,
        // leaving the watch as the one thing pending, so the hang comes before 1 s and the output
        // stays empty. The local id is gone once setup returns, before the scheduler starts, so
        // the task receives a heap copy.
        KernEventId cancelled = kern_event_schedule(2000000000, [](void*) {}, nullptr);
        sem = kern_semaphore_create_binary_static(&sem_storage);
        tasks[0].start("stuck", 5, [](void* id) {
            // Returns 1 because the event is still pending at this point.
            SIM_CHECK_EQ(kern_event_cancel(*static_cast<KernEventId*>(id)), 1);
            kern_semaphore_take(sem, KERN_WAIT_FOREVER);
        }, new KernEventId(cancelled));
    });
    EXPECT_EQ(idle.exit_code, 5) << idle.describe();
    EXPECT_EQ(idle.output, "");
}

// Waiting for an interrupt with interrupts masked ends the run with the halt code. The event at 1
// s keeps something pending, so this is told apart from the hang of an idle system.
TEST(Kernel, WaitForInterruptWithInterruptsMaskedHalts) {
    auto r = run([] {
        kern_set_halt_exit_code(3);
        kern_event_schedule(1000000000, [](void*) {}, nullptr);
        tasks[0].start("t", 5, [](void*) {
            kern_disable_interrupts();
            for(;;) kern_wait_for_interrupt();
        });
    });
    EXPECT_EQ(r.exit_code, 3) << r.describe();
}

// A timer period of 0 trips a kernel assertion, which reaches kern_app_assert_failed and ends the
// child with 42.
TEST(Kernel, KernelAssertionOnMisuse) {
    auto r = run([] {
        static KernStaticTimer ts;
        tasks[0].start("t", 5, [](void*) { kern_timer_create_static(&ts, "zero", 0, 0, nullptr, [](KernTimer) {}); });
    });
    EXPECT_EQ(r.exit_code, 42) << r.describe();
    // Matches up to the colon and leaves the line number open, so edits to the kernel source do
    // not break the test.
    EXPECT_NE(r.output.find("assert timers.cpp:"), std::string::npos) << r.output;
}

// The wake-up of "high" falls due at tick 1, but "masked" keeps the CPU until it enables
// interrupts at 3 ms. The switch happens inside that call, so "never" is not reached. The tick
// count reads 3 even before unmasking.
TEST(Kernel, NoSwitchWhileInterruptsAreMasked) {
    auto r = run([] {
        tasks[0].start("high", 9, [](void*) {
            kern_task_delay(1);
            trace("high");
            kern_exit(0);
        });
        tasks[1].start("masked", 3, [](void*) {
            kern_disable_interrupts();
            kern_busy_wait_ns(3000000); // passes the high task's wake-up at tick 1
            trace("unmasking");
            kern_enable_interrupts();
            trace("never");
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "3 unmasking\n3 high\n");
}

// Every interrupt-side call that can ready a task sets `woken` exactly when the task it readied
// outranks the interrupted one ("interrupted", priority 5, which raises the interrupt), and that
// task then runs as the handler returns; a call that readies nothing, or a lower task, lets the
// interrupted task go on.
namespace {

// One pairing of a blocking call with the interrupt-side call aimed at it. The plain function
// pointers let the handler and the waiter reach their case through isr_case, since neither can
// capture.
struct IsrWakeCase {
    const char* label;
    uint32_t waiter_priority;
    void (*wait)(); // the waiter's blocking call
    int (*from_isr)(int* woken); // the handler's call
    // 1 for an accepted queue, semaphore or notification call; for the stream buffer calls, the
    // number of bytes moved.
    int ok; // what it returns
    bool waiter_runs; // woken, and the waiter runs as the handler returns
};

KernStaticStreamBuffer sb_storage;
uint8_t sb_buffer[5];
KernStreamBuffer sb; // 4 bytes, trigger level 2
// Set in the parent before the fork, so the child inherits the case it is to run.
const IsrWakeCase* isr_case;

void queue_wait_receive() {
    uint32_t v;
    kern_queue_receive(queue, &v, KERN_WAIT_FOREVER);
}
void queue_wait_send() {
    uint32_t v = 7;
    // The count must match the queue length of 16 given at creation; only then does the next send
    // block until the handler removes an item.
    for(int i = 0; i < 16; i++) kern_queue_send(queue, &v, 0); // full
    kern_queue_send(queue, &v, KERN_WAIT_FOREVER);
}
void sem_wait_take() { kern_semaphore_take(sem, KERN_WAIT_FOREVER); }
// Waits on index 1. isr_notify_2 targets index 2 of the same task, so that call succeeds without
// ending this wait.
void notify_wait_1() { kern_task_notify_wait(1, 0, 0, nullptr, KERN_WAIT_FOREVER); }
void sb_wait_receive() {
    uint8_t d[4];
    kern_stream_buffer_receive(sb, d, sizeof(d), KERN_WAIT_FOREVER);
}
// Four bytes fill the buffer, and the fifth blocks until the handler takes some out.
void sb_wait_send() {
    const uint8_t d[5] = {1, 2, 3, 4, 5};
    kern_stream_buffer_send(sb, d, 4, 0); // full
    kern_stream_buffer_send(sb, d + 4, 1, KERN_WAIT_FOREVER);
}

int isr_queue_send(int* woken) {
    uint32_t v = 1;
    return kern_queue_send_from_isr(queue, &v, woken);
}
int isr_queue_receive(int* woken) {
    uint32_t v;
    return kern_queue_receive_from_isr(queue, &v, woken);
}
int isr_sem_give(int* woken) { return kern_semaphore_give_from_isr(sem, woken); }
int isr_notify_1(int* woken) { return kern_task_notify_from_isr(tasks[0].handle, 1, 0x4, woken); }
int isr_notify_2(int* woken) { return kern_task_notify_from_isr(tasks[0].handle, 2, 0x4, woken); }
int isr_sb_send_2(int* woken) { return int(kern_stream_buffer_send_from_isr(sb, "ab", 2, woken)); }
// One byte is stored but stays below the trigger level of 2, so the receiver sleeps on.
int isr_sb_send_1(int* woken) { return int(kern_stream_buffer_send_from_isr(sb, "a", 1, woken)); }
int isr_sb_receive(int* woken) {
    uint8_t d[2];
    return int(kern_stream_buffer_receive_from_isr(sb, d, sizeof(d), woken));
}

// Priorities 9 and 3 lie on either side of the interrupted task's 5. The two cases with 9 and
// false show that a successful call reports no wake-up when it readies nobody, whatever the
// waiter's priority.
const IsrWakeCase kIsrWakeCases[] = {
    {"queue send, higher receiver", 9, queue_wait_receive, isr_queue_send, 1, true},
    {"queue send, lower receiver", 3, queue_wait_receive, isr_queue_send, 1, false},
    {"queue receive, higher sender", 9, queue_wait_send, isr_queue_receive, 1, true},
    {"queue receive, lower sender", 3, queue_wait_send, isr_queue_receive, 1, false},
    {"semaphore give, higher taker", 9, sem_wait_take, isr_sem_give, 1, true},
    {"semaphore give, lower taker", 3, sem_wait_take, isr_sem_give, 1, false},
    {"notify, higher waiter", 9, notify_wait_1, isr_notify_1, 1, true},
    {"notify, lower waiter", 3, notify_wait_1, isr_notify_1, 1, false},
    {"notify of another index", 9, notify_wait_1, isr_notify_2, 1, false},
    {"stream send to the trigger, higher receiver", 9, sb_wait_receive, isr_sb_send_2, 2, true},
    {"stream send to the trigger, lower receiver", 3, sb_wait_receive, isr_sb_send_2, 2, false},
    {"stream send below the trigger", 9, sb_wait_receive, isr_sb_send_1, 1, false},
    {"stream receive, higher sender", 9, sb_wait_send, isr_sb_receive, 2, true},
    {"stream receive, lower sender", 3, sb_wait_send, isr_sb_receive, 2, false},
};

} // namespace

// Whichever task runs first after the handler ends the child, so the trace holds one of the two
// final lines. For "queue send, higher receiver" it is "isr ok=1 woken=1" and "waiter runs"; with
// the lower receiver, "woken=0" and "interrupted runs".
TEST(Kernel, InterruptSideWakeReportsWokenOnlyForAHigherTask) {
    for(const IsrWakeCase& c : kIsrWakeCases) {
        isr_case = &c;
        auto r = run([] {
            sem = kern_semaphore_create_binary_static(&sem_storage);
            queue = kern_queue_create_static(&queue_storage, 16, 4, queue_buffer);
            sb = kern_stream_buffer_create_static(&sb_storage, 4, 2, sb_buffer);
            kern_set_isr_dispatch([](uint32_t) {
                // Starts at 0, so a call that leaves the flag alone reads as no wake-up.
                int woken = 0;
                int ok = isr_case->from_isr(&woken);
                sim_harness_print("isr ok=%d woken=%d\n", ok, woken);
            });
            kern_irq_enable(16 + 5, 1);
            tasks[0].start("waiter", isr_case->waiter_priority, [](void*) {
                isr_case->wait();
                sim_harness_print("waiter runs\n");
                kern_exit(0);
            });
            tasks[1].start("interrupted", 5, [](void*) {
                kern_task_delay(1); // the waiter blocks first, whatever its priority
                kern_irq_set_pending(16 + 5); // taken at once
                sim_harness_print("interrupted runs\n");
                kern_exit(0);
            });
        });
        std::string expected = "isr ok=" + std::to_string(c.ok) +
                               (c.waiter_runs ? " woken=1\nwaiter runs\n" : " woken=0\ninterrupted runs\n");
        EXPECT_EQ(r.exit_code, 0) << c.label << "\n" << r.describe();
        EXPECT_EQ(r.output, expected) << c.label;
    }
}
