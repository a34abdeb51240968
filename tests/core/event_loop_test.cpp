/*
 * Runs small event loop scenarios on the simulated core and checks which callbacks ran, in what
 * order and at which tick, often by comparing printed text. A typical scenario stores its loop in
 * the shared pointer, adds subscriptions, timers or a tick, and blocks in velk_event_loop_run
 * until some callback or thread calls velk_event_loop_stop. The same thread then releases what it
 * added before freeing the loop. Callbacks capture nothing, so whatever they share with the
 * scenario is global or static.
 */
#include "tests/core/core_test.h"

using core_test::run;

namespace {

// Assigned by a scenario before any callback or thread can read it; the value dies with that
// scenario's child process.
VelkEventLoop* loop;

// Waits 0 ticks and ignores the status, so a full queue would lose the value unnoticed. The queue
// must have 4-byte messages, because it reads them from a uint32_t.
void put(VelkMessageQueue* q, uint32_t value) { velk_message_queue_put(q, &value, 0); }

VelkThread* spawn(const char* name, int32_t (*fn)(void*), void* context = nullptr, VelkThreadPriority prio = 16) {
    VelkThread* t = velk_thread_alloc_ex(name, 1024, fn, context);
    velk_thread_set_priority(t, prio);
    velk_thread_start(t);
    return t;
}

// A once timer that stops the loop after `ticks`.
VelkEventLoopTimer* stop_after(uint32_t ticks) {
    VelkEventLoopTimer* t = velk_event_loop_timer_alloc(loop, [](void*) { velk_event_loop_stop(loop); },
                                                        VelkEventLoopTimerTypeOnce, nullptr);
    velk_event_loop_timer_start(t, ticks);
    return t;
}

uint32_t now() { return velk_get_tick(); }

} // namespace

// Both queues are filled before they are subscribed, and a call takes just one message. The loop
// must serve the other queue before returning to the first; draining one at a time would print A1
// A2 B1 B2. With a level set it does not sleep, so all calls fall on tick 0.
TEST(CoreEventLoop, LevelSubscriptionsTakeTurns) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        static VelkMessageQueue* a;
        static VelkMessageQueue* b;
        a = velk_message_queue_alloc(4, 4);
        b = velk_message_queue_alloc(4, 4);
        put(a, 1), put(a, 2), put(b, 1), put(b, 2);
        auto take = [](VelkEventLoopObject* object, void* name) {
            uint32_t v;
            SIM_CHECK_EQ(velk_message_queue_get(static_cast<VelkMessageQueue*>(object), &v, 0), VelkStatusOk);
            sim_harness_print("%s%u@%u ", static_cast<const char*>(name), v, now());
        };
        velk_event_loop_subscribe_message_queue(loop, a, VelkEventLoopEventIn, take, const_cast<char*>("A"));
        velk_event_loop_subscribe_message_queue(loop, b, VelkEventLoopEventIn, take, const_cast<char*>("B"));
        VelkEventLoopTimer* stop = stop_after(10);
        velk_event_loop_run(loop);
        velk_event_loop_unsubscribe(loop, a);
        velk_event_loop_unsubscribe(loop, b);
        velk_event_loop_timer_free(stop);
        velk_event_loop_free(loop);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "A1@0 B1@0 A2@0 B2@0 ");
}

// The callback leaves the messages in the queue, so a level subscription would be called over and
// over. With the edge flag a call needs a new put, at 5, 10 and 15; the loop then sleeps until 30
// with three messages waiting.
TEST(CoreEventLoop, EdgeCallsOncePerPutWithoutLevelCheck) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        static VelkMessageQueue* q;
        q = velk_message_queue_alloc(8, 4);
        velk_event_loop_subscribe_message_queue(loop, q, VelkEventLoopEvent(VelkEventLoopEventIn | VelkEventLoopEventFlagEdge),
                                                [](VelkEventLoopObject*, void*) { sim_harness_print("edge@%u ", now()); },
                                                nullptr);
        spawn("Producer", [](void*) -> int32_t {
            for(uint32_t i = 0; i < 3; i++) {
                velk_delay_tick(5);
                put(q, i);
            }
            return 0;
        });
        VelkEventLoopTimer* stop = stop_after(30);
        velk_event_loop_run(loop);
        SIM_CHECK_EQ(velk_message_queue_get_count(q), 3);
        velk_event_loop_unsubscribe(loop, q);
        velk_event_loop_timer_free(stop);
        velk_event_loop_free(loop);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "edge@5 edge@10 edge@15 ");
}

// A callback that unsubscribes its object, even one that frees the object: no further calls, and
// the freed object's level is not read again.
TEST(CoreEventLoop, CallbackUnsubscribesAndFreesItsObject) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        // Measured after the loop was allocated, so the loop's own memory has to show up as a gain
        // at the end.
        size_t heap = memmgr_get_free_heap();
        static int calls;
        VelkMessageQueue* q = velk_message_queue_alloc(4, 4);
        put(q, 1), put(q, 2);
        velk_event_loop_subscribe_message_queue(loop, q, VelkEventLoopEventIn, [](VelkEventLoopObject* object, void*) {
            calls++;
            velk_event_loop_unsubscribe(loop, object);
            velk_message_queue_free(static_cast<VelkMessageQueue*>(object));
        }, nullptr);
        VelkEventLoopTimer* stop = stop_after(5);
        velk_event_loop_run(loop);
        velk_event_loop_timer_free(stop);
        velk_event_loop_free(loop);
        SIM_CHECK_EQ(calls, 1);
        // Queue, item, timer and loop all gone; the map's storage was the loop's too.
        SIM_CHECK_GT(memmgr_get_free_heap(), heap);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// Nobody acquires the semaphore, so its level stays set for the whole run. A single call therefore
// shows that the once flag ended the subscription, which leaves nothing to unsubscribe before the
// free.
TEST(CoreEventLoop, OnceSubscription) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        static VelkSemaphore* s;
        s = velk_semaphore_alloc(4, 2);
        static int calls;
        velk_event_loop_subscribe_semaphore(loop, s, VelkEventLoopEvent(VelkEventLoopEventIn | VelkEventLoopEventFlagOnce),
                                            [](VelkEventLoopObject*, void*) { calls++; }, nullptr);
        VelkEventLoopTimer* stop = stop_after(5);
        velk_event_loop_run(loop);
        SIM_CHECK_EQ(calls, 1);
        SIM_CHECK(!velk_event_loop_is_subscribed(loop, s));
        velk_event_loop_timer_free(stop);
        velk_event_loop_free(loop);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// Runs one loop twice. What is set up between the runs is delivered by the second: pending
// callbacks in the order they were queued, then the custom events, which still arrive although p2
// has already asked for the stop.
TEST(CoreEventLoop, StopCustomPendingAndSignal) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        // Stop from another thread while the loop sleeps with nothing to wait for.
        spawn("Stopper", [](void*) -> int32_t {
            velk_delay_tick(17);
            velk_event_loop_stop(loop);
            return 0;
        });
        velk_event_loop_run(loop);
        SIM_CHECK(now() == 17 && velk_event_loop_get_state(loop) == VelkEventLoopStateStopped);

        // Events set before a callback exists are kept and merged: 0x1 | 0x4 arrives as 0x5 in one
        // call.
        velk_event_loop_set_custom_event(loop, 0x1);
        velk_event_loop_set_custom_event(loop, 0x4);
        velk_event_loop_set_custom_event_callback(loop, [](uint32_t events, void*) {
            sim_harness_print("custom 0x%x ", events);
        }, nullptr);
        velk_event_loop_pend_callback(loop, [](void*) { sim_harness_print("p1 "); }, nullptr);
        velk_event_loop_pend_callback(loop, [](void*) {
            sim_harness_print("p2 ");
            // Signal 0 through the thread stops the loop.
            SIM_CHECK(velk_thread_signal(velk_thread_get_current(), 0, nullptr));
        }, nullptr);
        SIM_CHECK(!velk_thread_signal(velk_thread_get_current(), 1, nullptr));
        velk_event_loop_run(loop);
        velk_event_loop_free(loop);
        SIM_CHECK_EQ(velk_thread_get_signal_callback(velk_thread_get_current()), nullptr);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "p1 p2 custom 0x5 ");
}

// The stall starts at 10 and blocks the loop until 360. The deadlines 100, 200 and 300 have passed
// by then and each gets its own call, unlike a periodic timer, which runs once after a stall. The
// phase is kept, so 400, 500 and 600 follow.
TEST(CoreEventLoop, TickCatchesUpAfterAStall) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        static int ticks;
        velk_event_loop_tick_set(loop, 100, [](void*) {
            sim_harness_print("%u ", now());
            if(++ticks == 6) velk_event_loop_stop(loop);
        }, nullptr);
        VelkEventLoopTimer* stall = velk_event_loop_timer_alloc(loop, [](void*) { velk_delay_tick(350); },
                                                                VelkEventLoopTimerTypeOnce, nullptr);
        velk_event_loop_timer_start(stall, 10);
        velk_event_loop_run(loop);
        velk_event_loop_timer_free(stall);
        velk_event_loop_tick_set(loop, 0, nullptr, nullptr);
        velk_event_loop_free(loop);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "360 360 360 400 500 600 ");
}

// The first run starts at 1000 and stops at 3000, with first and second due at 1000 + 1500 = 2500.
// The second run starts first with 250, so it fires at 3250, and stops at 3300. The restart then
// gives 3300 + 250 = 3550 in the third run.
TEST(CoreEventLoop, TimerPhaseOrderAndRequests) {
    auto r = run([] {
        loop = velk_event_loop_alloc();
        // Gives the timeline a round start. The subtraction is unsigned, so the tick must not be
        // past 1000 yet.
        velk_delay_tick(1000 - now());
        static VelkEventLoopTimer* periodic;
        static VelkEventLoopTimer* stall;
        static VelkEventLoopTimer* first;
        static VelkEventLoopTimer* second;
        static int periodic_calls;
        periodic = velk_event_loop_timer_alloc(loop, [](void*) {
            sim_harness_print("P%u ", now());
            if(++periodic_calls == 3) velk_event_loop_timer_stop(periodic); // from its own callback
        }, VelkEventLoopTimerTypePeriodic, nullptr);
        stall = velk_event_loop_timer_alloc(loop, [](void*) {
            sim_harness_print("stall%u ", now());
            velk_delay_tick(1350 - now());
        }, VelkEventLoopTimerTypeOnce, nullptr);
        first = velk_event_loop_timer_alloc(loop, [](void*) { sim_harness_print("first%u ", now()); },
                                            VelkEventLoopTimerTypeOnce, nullptr);
        second = velk_event_loop_timer_alloc(loop, [](void*) { sim_harness_print("second%u ", now()); },
                                             VelkEventLoopTimerTypeOnce, nullptr);
        velk_event_loop_timer_start(periodic, 100);
        velk_event_loop_timer_start(stall, 50);
        SIM_CHECK(!velk_event_loop_timer_is_running(periodic)); // applied on the next pass
        velk_event_loop_timer_start(second, 1500);
        velk_event_loop_timer_start(first, 1500);
        velk_event_loop_timer_start(second, 1500); // replaces its pending start: now queued last
        VelkEventLoopTimer* stop = stop_after(2000);
        velk_event_loop_run(loop);
        SIM_CHECK(velk_event_loop_timer_get_interval(periodic) == 100 && !velk_event_loop_timer_is_running(periodic));

        // Restart keeps the last interval.
        velk_event_loop_timer_start(first, 250);
        // A free is only a request to the loop, so the old timer must not be used again, but the
        // variable can take a new one.
        velk_event_loop_timer_free(stop);
        stop = stop_after(300);
        velk_event_loop_run(loop);
        velk_event_loop_timer_restart(first);
        velk_event_loop_timer_free(stop);
        stop = stop_after(300);
        velk_event_loop_run(loop);
        for(VelkEventLoopTimer* t : {periodic, stall, first, second, stop}) velk_event_loop_timer_free(t);
        velk_event_loop_free(loop); // the free requests are applied here
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // The stall blocks the loop from 1050 to 1350: the periodic timer runs once then, keeping its
    // phase (1400 next); equal deadlines run in start order on consecutive passes.
    EXPECT_EQ(r.output, "stall1050 P1350 P1400 P1500 first2500 second2500 first3250 first3550 ");
}

// Each case breaks one rule and must end in a failed velk_check. The failure ends the child, so
// every case gets its own run. The last scenario is the permitted counterpart of freeing a loop
// with a started timer.
TEST(CoreEventLoop, TimerMisuseStopsTheSystem) {
    void (*cases[])() = {
        [] {
            loop = velk_event_loop_alloc();
            VelkEventLoopTimer* t = velk_event_loop_timer_alloc(loop, [](void*) {}, VelkEventLoopTimerTypeOnce, nullptr);
            velk_event_loop_timer_free(t);
            velk_event_loop_timer_start(t, 5);
        },
        [] {
            // A periodic timer that never ran has no interval to restart with.
            loop = velk_event_loop_alloc();
            VelkEventLoopTimer* t = velk_event_loop_timer_alloc(loop, [](void*) {}, VelkEventLoopTimerTypePeriodic, nullptr);
            velk_event_loop_timer_restart(t);
        },
        [] {
            loop = velk_event_loop_alloc();
            // A periodic timer with interval 0 would never move its deadline forward and so would
            // always be due.
            velk_event_loop_timer_start(velk_event_loop_timer_alloc(loop, [](void*) {}, VelkEventLoopTimerTypePeriodic, nullptr), 0);
        },
        [] {
            loop = velk_event_loop_alloc();
            velk_event_loop_timer_start(velk_event_loop_timer_alloc(loop, [](void*) {}, VelkEventLoopTimerTypeOnce, nullptr), 5);
            velk_event_loop_free(loop);
        },
        [] {
            loop = velk_event_loop_alloc();
            VelkMessageQueue* q = velk_message_queue_alloc(1, 1);
            velk_event_loop_subscribe_message_queue(loop, q, VelkEventLoopEventIn, [](VelkEventLoopObject*, void*) {}, nullptr);
            // Asking for the other event makes no difference: an object that is already subscribed
            // is refused.
            velk_event_loop_subscribe_message_queue(loop, q, VelkEventLoopEventOut, [](VelkEventLoopObject*, void*) {}, nullptr);
        },
        [] {
            // Another thread may not touch the loop.
            loop = velk_event_loop_alloc();
            // Priority 17 is above that of "Test", so the intruder acts before the scenario can
            // return and end the child with 0.
            spawn("Intruder", [](void*) -> int32_t {
                velk_event_loop_tick_set(loop, 1, [](void*) {}, nullptr);
                return 0;
            }, nullptr, 17);
        },
    };
    for(auto fn : cases) {
        auto r = run(fn);
        EXPECT_EQ(r.exit_code, kHalStubResetExitCode) << r.describe();
        // Matches from the bracket on because the thread name varies: the last case fails in
        // "Intruder", not in "Test".
        EXPECT_TRUE(core_test::contains(r.output, "] velk_check failed\r\n")) << r.describe();
    }
    auto ok = run([] {
        loop = velk_event_loop_alloc();
        VelkEventLoopTimer* t = velk_event_loop_timer_alloc(loop, [](void*) {}, VelkEventLoopTimerTypeOnce, nullptr);
        velk_event_loop_timer_start(t, 5);
        velk_event_loop_timer_free(t); // never ran: the loop's free applies the request
        velk_event_loop_free(loop);
    });
    EXPECT_EQ(ok.exit_code, 0) << ok.describe();
}

// Work that arrives together with a stop is not lost: the next run handles it, and a loop freed
// without running again reports it.
TEST(CoreEventLoop, StopKeepsWorkForTheNextRun) {
    // A stop requested before the run is remembered and goes first, so the first run returns
    // without touching the message or the timer. The second run delivers item1 and then the timer,
    // whose callback stops it.
    auto r = run([] {
        loop = velk_event_loop_alloc();
        static VelkMessageQueue* q;
        q = velk_message_queue_alloc(4, 4);
        velk_event_loop_subscribe_message_queue(loop, q, VelkEventLoopEventIn, [](VelkEventLoopObject*, void*) {
            uint32_t v;
            velk_message_queue_get(q, &v, 0);
            sim_harness_print("item%u ", v);
        }, nullptr);
        static VelkEventLoopTimer* t;
        t = velk_event_loop_timer_alloc(loop, [](void*) {
            sim_harness_print("timer ");
            velk_event_loop_stop(loop);
        }, VelkEventLoopTimerTypeOnce, nullptr);
        velk_event_loop_stop(loop);
        put(q, 1);
        velk_event_loop_timer_start(t, 3);
        velk_event_loop_run(loop); // sees Stop with Event and Timer in the same wake-up
        sim_harness_print("stopped ");
        velk_event_loop_run(loop);

        // The report of unprocessed events is a Debug line and the log was not captured so far, so
        // both are switched on first.
        velk_log_set_level(VelkLogLevelDebug);
        hal_stub_capture_log();
        put(q, 2);
        velk_event_loop_stop(loop);
        velk_event_loop_run(loop);
        velk_event_loop_unsubscribe(loop, q);
        velk_event_loop_timer_free(t);
        velk_event_loop_free(loop);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // The 3 after "timer" is the tick that starts the log line: the timer was started at 0 with 3
    // ticks.
    EXPECT_EQ(r.output, "stopped item1 timer 3 \033[0;34m[D][VelkEventLoop] \033[0mSome events were not processed: 0x5\r\n");
}
