/*
 * Checks how threads start, stop, inherit an appid, exchange flags, delay and get their stack
 * guarded. Helper threads leave their findings in static variables, since their functions capture
 * nothing, and the scenario reads them after a join or a delay that let them run. Time is virtual,
 * so ticks can be compared for equality; busy waits are measured in nanoseconds with a small
 * allowance. A thread is configured while stopped, then started and joined, after which it can be
 * changed and started again.
 */
#include "tests/core/core_test.h"

#include <string.h>

using core_test::run;

TEST(CoreThread, LifecycleJoinAndReaper) {
    auto r = run([] {
        VelkThread* t = velk_thread_alloc_ex("Quick", 1024, [](void*) -> int32_t { return 7; }, nullptr);
        // Prints the state, the name of the thread executing the callback and the tick. The last
        // state comes from another thread than "Quick", so the name shows who finishes the
        // shutdown.
        velk_thread_set_state_callback(t, [](VelkThread*, VelkThreadState state, void*) {
            const char* who = velk_thread_get_current() ? velk_thread_get_name(velk_thread_get_current()) : "?";
            sim_harness_print("%d@%s@%lu ", int(state), who, (unsigned long)velk_get_tick());
        });
        SIM_CHECK_EQ(velk_thread_get_appid(velk_thread_get_id(t)), std::string("system")); // no task yet
        // Moves the first start to tick 3. Its join returns at tick 5 after one 2-tick poll, and
        // the restart runs there.
        velk_delay_tick(3);
        velk_thread_start(t);
        SIM_CHECK(velk_thread_join(t));
        SIM_CHECK_EQ(velk_thread_get_return_code(t), 7);
        // A stopped thread can be started again.
        velk_thread_start(t);
        velk_thread_join(t);
        velk_thread_free(t);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // Starting on the caller, Running and Stopping on the thread, Stopped on the reaper; the
    // joiner polls every 2 ticks.
    EXPECT_EQ(r.output, "2@Test@3 3@Quick@3 1@Quick@3 0@Reaper@3 2@Test@5 3@Quick@5 1@Quick@5 0@Reaper@5 ");
}

TEST(CoreThread, ConfigurationChecks) {
    struct Case {
        const char* name;
        void (*fn)();
        // Expected outcome: true where the call must fail a check. A stack of 262140 bytes is
        // accepted; 262144, 1022 and 0 are refused, and so is priority 32.
        bool crashes;
    } cases[] = {
        {"largest stack", [] { velk_thread_free(velk_thread_alloc_ex("T", 262140, [](void*) -> int32_t { return 0; }, nullptr)); }, false},
        {"stack 262144", [] { velk_thread_alloc_ex("T", 262144, nullptr, nullptr); }, true},
        {"stack 1022", [] { velk_thread_alloc_ex("T", 1022, nullptr, nullptr); }, true},
        {"stack 0", [] { velk_thread_alloc_ex("T", 0, nullptr, nullptr); }, true},
        {"priority 32", [] { velk_thread_set_priority(velk_thread_alloc(), 32); }, true},
        {"start without callback", [] {
             VelkThread* t = velk_thread_alloc();
             velk_thread_set_stack_size(t, 1024);
             velk_thread_start(t);
         }, true},
        {"join itself", [] { velk_thread_join(velk_thread_get_current()); }, true},
        {"free a running thread", [] { velk_thread_free(velk_thread_get_current()); }, true},
        {"configure a running thread", [] { velk_thread_set_name(velk_thread_get_current(), "x"); }, true},
        {"service thread joined", [] {
             // The service sleeps forever, so a join that was not refused would hang instead of
             // failing.
             VelkThread* s = velk_thread_alloc_service("Srv", 1024, [](void*) -> int32_t {
                 velk_delay_tick(VelkWaitForever);
                 return 0;
             }, nullptr);
             velk_thread_start(s);
             velk_thread_join(s);
         }, true},
    };
    for(const Case& c : cases) {
        // A failed check ends the run, so each case has its own.
        auto r = run(c.fn);
        if(c.crashes) {
            EXPECT_CRASH(r, "Test", "velk_check failed");
        } else {
            EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.describe();
        }
    }
}

TEST(CoreThread, ServiceThatReturnsStopsTheSystem) {
    auto r = run([] {
        velk_thread_start(velk_thread_alloc_service("BadSrv", 1024, [](void*) -> int32_t { return 0; }, nullptr));
        // Gives the service time to run and return; the crash is then reported under its name, not
        // under "Test".
        velk_delay_tick(1);
    });
    EXPECT_CRASH(r, "BadSrv", "Service threads MUST NOT return");
}

TEST(CoreThread, AppIds) {
    auto r = run([] {
        VelkThreadId self = velk_thread_get_current_id();
        SIM_CHECK_STREQ(velk_thread_get_appid(self), "driver"); // created before the kernel ran
        SIM_CHECK_STREQ(velk_thread_get_appid(nullptr), "system");
        // A parent with the appid "update_executor" hands it down; one without appid gives "unknown".
        static VelkThread* child;
        // child is allocated inside the parent, whose appid matters for it. The second run, with
        // the appid removed, replaces child, and orphan refers to that later one.
        VelkThread* parent = velk_thread_alloc_ex("Parent", 1024, [](void*) -> int32_t {
            child = velk_thread_alloc();
            return 0;
        }, nullptr);
        velk_thread_set_appid(parent, "update_executor");
        velk_thread_start(parent);
        velk_thread_join(parent);
        SIM_CHECK_STREQ(velk_thread_get_appid(velk_thread_get_id(parent)), "system"); // task gone
        velk_thread_set_appid(parent, nullptr);
        velk_thread_start(parent);
        velk_thread_join(parent);
        VelkThread* orphan = child;
        SIM_CHECK_NE(orphan, nullptr);
        static const char* from_isr;
        // The lookup is made in the handler, where the interrupted thread's "driver" must not show
        // through; a static passes the result out.
        kern_set_isr_dispatch([](uint32_t) { from_isr = velk_thread_get_appid(velk_thread_get_current_id()); });
        kern_irq_enable(16 + 61, 1);
        kern_irq_set_pending(16 + 61);
        SIM_CHECK(from_isr && strcmp(from_isr, "system") == 0);
        // The appids: inspect through a started child.
        static const char* seen;
        // Reads the appid from inside the thread, because it would be "system" again once the task
        // has ended.
        VelkThread* probe = velk_thread_alloc_ex("Probe", 1024, [](void*) -> int32_t {
            seen = velk_thread_get_appid(velk_thread_get_current_id());
            return 0;
        }, nullptr);
        velk_thread_set_appid(probe, "update_executor");
        velk_thread_start(probe);
        velk_thread_join(probe);
        SIM_CHECK(seen && strcmp(seen, "update_executor") == 0);
        // orphan was allocated bare by the parent, so it needs a stack size and a callback before
        // it can start.
        velk_thread_set_stack_size(orphan, 1024);
        velk_thread_set_callback(orphan, [](void*) -> int32_t {
            seen = velk_thread_get_appid(velk_thread_get_current_id());
            return 0;
        });
        velk_thread_start(orphan);
        velk_thread_join(orphan);
        SIM_CHECK(seen && strcmp(seen, "unknown") == 0);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreThread, FlagsWaitAndTimeouts) {
    auto r = run([] {
        static VelkThreadId waiter;
        waiter = velk_thread_get_current_id();
        // Nothing is set and time-out 0 forbids waiting, so the error is a missing resource; with
        // 10 below it is a time-out after exactly 10 ticks.
        SIM_CHECK_EQ(velk_thread_flags_wait(0x3, VelkFlagWaitAll, 0), uint32_t(VelkStatusErrorResource));
        SIM_CHECK_EQ(velk_thread_flags_set(waiter, 0x80000000u), uint32_t(VelkStatusErrorParameter));
        SIM_CHECK_EQ(velk_thread_flags_set(nullptr, 1), uint32_t(VelkStatusErrorParameter));
        uint32_t start = velk_get_tick();
        SIM_CHECK_EQ(velk_thread_flags_wait(0x1, VelkFlagWaitAny, 10), uint32_t(VelkStatusErrorTimeout));
        SIM_CHECK_EQ(velk_get_tick() - start, 10);

        VelkThread* setter = velk_thread_alloc_ex("Setter", 1024, [](void*) -> int32_t {
            velk_delay_tick(5);
            velk_thread_flags_set(waiter, 0x1);
            velk_delay_tick(5);
            velk_thread_flags_set(waiter, 0x2);
            return 0;
        }, nullptr);
        velk_thread_start(setter);
        start = velk_get_tick();
        // 0x1 arrives after 5 ticks and 0x2 after 10. Waiting for both returns at 10 with 0x3 and
        // consumes the two flags.
        SIM_CHECK_EQ(velk_thread_flags_wait(0x3, VelkFlagWaitAll, VelkWaitForever), 0x3);
        SIM_CHECK_EQ(velk_get_tick() - start, 10);
        // Cleared on exit; NoClear keeps them.
        SIM_CHECK_EQ(velk_thread_flags_wait(0x3, VelkFlagWaitAny, 0), uint32_t(VelkStatusErrorResource));
        velk_thread_flags_set(waiter, 0x4);
        // NoClear leaves 0x4 set, so the following wait gets it too and removes it; the third
        // finds nothing.
        SIM_CHECK_EQ(velk_thread_flags_wait(0x4, VelkFlagNoClear, 0), 0x4);
        SIM_CHECK_EQ(velk_thread_flags_wait(0x4, VelkFlagWaitAny, 0), 0x4);
        SIM_CHECK_EQ(velk_thread_flags_wait(0x4, VelkFlagWaitAny, 0), uint32_t(VelkStatusErrorResource));
        // A flag that arrived while the thread waited for another one is still seen by a later wait.
        velk_thread_flags_set(waiter, 0x8);
        SIM_CHECK_EQ(velk_thread_flags_wait(0x10, VelkFlagWaitAny, 0), uint32_t(VelkStatusErrorResource));
        SIM_CHECK_EQ(velk_thread_flags_wait(0x8, VelkFlagWaitAny, 3), 0x8);
        // start still dates from before the setter's flags, so an unchanged 10 proves that the
        // wait of up to 3 ticks returned at once.
        SIM_CHECK_EQ(velk_get_tick() - start, 10, "a set flag is taken without waiting");
        velk_thread_join(setter);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreThread, DelaysInVirtualTime) {
    auto r = run([] {
        uint32_t t0 = velk_get_tick();
        // Milliseconds cost one extra tick (1 gives 2, 100 gives 101), so a call late in the
        // current tick still waits the full time; velk_delay_tick adds none.
        velk_delay_ms(1);
        SIM_CHECK_EQ(velk_get_tick() - t0, 2);
        t0 = velk_get_tick();
        velk_delay_ms(100);
        SIM_CHECK_EQ(velk_get_tick() - t0, 101);
        t0 = velk_get_tick();
        velk_delay_tick(5);
        SIM_CHECK_EQ(velk_get_tick() - t0, 5);
        uint64_t ns = kern_time_ns();
        velk_delay_us(250);
        uint64_t spent = kern_time_ns() - ns;
        SIM_CHECK(spent >= 250000 && spent < 260000);
        // 0 yields to a ready thread of the same priority.
        static bool ran;
        VelkThread* peer = velk_thread_alloc_ex("Peer", 1024, [](void*) -> int32_t {
            ran = true;
            return 0;
        }, nullptr);
        velk_thread_start(peer);
        // Starting a thread of equal priority does not preempt the caller; the delay of 0 hands
        // over the processor.
        SIM_CHECK(!ran);
        velk_delay_ms(0);
        SIM_CHECK(ran);
        velk_thread_join(peer);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreThread, DelayWithTheSchedulerSuspendedSpins) {
    // Blocking is impossible while the scheduler is suspended: the delay spins its whole time
    // and no other thread runs meanwhile.
    auto r = run([] {
        static bool ran;
        VelkThread* peer = velk_thread_alloc_ex("Peer", 1024, [](void*) -> int32_t {
            ran = true;
            return 0;
        }, nullptr);
        velk_thread_start(peer);
        kern_scheduler_suspend();
        uint64_t ns = kern_time_ns();
        velk_delay_ms(3);
        uint64_t spent = kern_time_ns() - ns;
        // 3 ms without the extra tick of a blocking delay, and less than 10 us over.
        SIM_CHECK(spent >= 3000000 && spent < 3010000);
        SIM_CHECK(!ran);
        // Must come before the join, which waits for peer to run.
        kern_scheduler_resume();
        velk_thread_join(peer);
        SIM_CHECK(ran);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreThread, DelayFromAnInterruptStopsTheSystem) {
    auto r = run([] {
        // A handler cannot block, so the delay fails its check; the crash names the interrupt, not
        // the interrupted thread.
        kern_set_isr_dispatch([](uint32_t) { velk_delay_tick(1); });
        kern_irq_enable(16 + 61, 1);
        kern_irq_set_pending(16 + 61);
    });
    EXPECT_CRASH(r, "ISR USART1", "velk_check failed");
}

TEST(CoreThread, StackGuardFollowsTheRunningThread) {
    auto r = run([] {
        static void* seen;
        VelkThread* t = velk_thread_alloc_ex("Guarded", 2048, [](void*) -> int32_t {
            // Read while this thread runs, so it is the protection set on the switch to it, not
            // the caller's.
            seen = hal_stub.last_stack_protection;
            return 0;
        }, nullptr);
        // Compared with the later count to show that the guard was set again after this point, not
        // just once at startup.
        int before = hal_stub.stack_protection_calls;
        velk_thread_start(t);
        velk_thread_join(t);
        SIM_CHECK(seen != nullptr && hal_stub.stack_protection_calls > before);
        SIM_CHECK_NE(hal_stub.last_stack_protection, seen); // back on this thread's stack
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}
