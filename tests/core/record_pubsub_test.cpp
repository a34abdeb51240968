/*
 * Checks the named-record registry and the publish/subscribe hub by running small scenarios on a
 * simulated kernel. A scenario is a lambda handed to run; SIM_CHECK tests conditions inside it,
 * while the EXPECT macros judge exit code, crash message and output afterwards. Threads started
 * through spawn open or publish records at known ticks, so the checks can name the tick at which a
 * blocked caller wakes.
 */
#include "tests/core/core_test.h"

using core_test::run;

namespace {

// Records here carry its address; the value 42 is not read.
int gui_object = 42;

VelkThread* spawn(const char* name, int32_t (*fn)(void*), void* context = nullptr) {
    VelkThread* t = velk_thread_alloc_ex(name, 1024, fn, context);
    velk_thread_start(t);
    return t;
}

} // namespace

TEST(CoreRecord, OpenWaitsForPublication) {
    auto r = run([] {
        // Static because the thread function is a captureless lambda converted to a plain pointer;
        // the context argument carries the slot index instead.
        static void* got[3];
        static uint32_t woke[3];
        VelkThread* clients[3];
        for(uintptr_t i = 0; i < 3; i++)
            clients[i] = spawn("Client", [](void* index) -> int32_t {
                got[uintptr_t(index)] = velk_record_open("gui");
                woke[uintptr_t(index)] = velk_get_tick();
                return 0;
            }, reinterpret_cast<void*>(i));
        velk_delay_tick(25);
        SIM_CHECK_EQ(got[0], nullptr);
        velk_record_create("gui", &gui_object);
        for(VelkThread* c : clients) velk_thread_join(c);
        // Absolute tick 25 holds since the scenario starts at tick 0 and the create adds no delay,
        // waking the three clients together.
        for(int i = 0; i < 3; i++) SIM_CHECK(got[i] == &gui_object && woke[i] == 25);
        // Closes are counted on the record, not per thread: this thread pays for the three opens
        // made by the clients. The record stays published when the count reaches zero, so the next
        // open with time-out 0 succeeds.
        for(int i = 0; i < 3; i++) velk_record_close("gui");
        SIM_CHECK_EQ(velk_record_open_ex("gui", 0), &gui_object);
        velk_record_close("gui");
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreRecord, TimeoutsLeaveAPlaceholder) {
    auto r = run([] {
        uint32_t t0 = velk_get_tick();
        SIM_CHECK(velk_record_open_ex("power", 0) == nullptr && velk_get_tick() == t0);
        // A failed open must not make the name look published.
        SIM_CHECK(!velk_record_exists("power"));
        SIM_CHECK(velk_record_open_ex("power", 100) == nullptr && velk_get_tick() - t0 == 100);
        velk_record_create("power", &gui_object); // the placeholder can still be published
        SIM_CHECK(velk_record_exists("power"));

        spawn("Publisher", [](void*) -> int32_t {
            velk_delay_tick(40);
            velk_record_create("storage", &gui_object);
            return 0;
        });
        t0 = velk_get_tick();
        SIM_CHECK(velk_record_open_ex("storage", 100) == &gui_object && velk_get_tick() - t0 == 40);

        t0 = velk_get_tick();
        // The remaining wait is the time-out minus the elapsed ticks, held at 0: after 20 ticks 50
        // leaves 30, after 60 it leaves 0 instead of wrapping.
        SIM_CHECK_EQ(velk_record_calc_ready_timeout(t0, 50), 50);
        SIM_CHECK_EQ(velk_record_calc_ready_timeout(t0, 0), 0);
        velk_delay_tick(20);
        SIM_CHECK_EQ(velk_record_calc_ready_timeout(t0, 50), 30);
        SIM_CHECK_EQ(velk_record_calc_ready_timeout(t0, 20), 0);
        velk_delay_tick(40);
        SIM_CHECK_EQ(velk_record_calc_ready_timeout(t0, 50), 0);
        SIM_CHECK_EQ(velk_record_calc_ready_timeout(t0, VelkWaitForever), VelkWaitForever);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreRecord, Misuse) {
    auto closes = run([] {
        velk_record_create("gui", &gui_object);
        velk_record_open("gui");
        velk_record_open("gui");
        // Two opens, so the third close stops the system.
        for(int i = 0; i < 3; i++) velk_record_close("gui");
    });
    EXPECT_CRASH(closes, "Test", "Closed more times than opened");
    auto twice = run([] {
        velk_record_create("gui", &gui_object);
        velk_record_create("gui", &gui_object);
    });
    EXPECT_CRASH(twice, "Test", "velk_check failed");
    auto unknown = run([] { velk_record_close("nobody"); });
    EXPECT_CRASH(unknown, "Test", "velk_check failed");
}

TEST(CorePubSub, OrderUnsubscribeAndMessage) {
    auto r = run([] {
        VelkPubSub* hub = velk_pubsub_alloc();
        int message = 5;
        velk_pubsub_publish(hub, &message); // nobody listens
        auto cb = [](const void* msg, void* context) {
            sim_harness_print("%s:%d ", static_cast<const char*>(context), *static_cast<const int*>(msg));
        };
        VelkPubSubSubscription* a = velk_pubsub_subscribe(hub, cb, const_cast<char*>("A"));
        velk_pubsub_subscribe(hub, cb, const_cast<char*>("B"));
        // Newest subscriber first: prints B:5, then A:5.
        velk_pubsub_publish(hub, &message);
        velk_pubsub_unsubscribe(hub, a);
        message = 6;
        static const void* seen;
        VelkPubSubSubscription* c = velk_pubsub_subscribe(hub, [](const void* msg, void*) { seen = msg; }, nullptr);
        velk_pubsub_publish(hub, &message);
        SIM_CHECK_EQ(seen, &message);
        velk_pubsub_unsubscribe(hub, c);
        // a was removed earlier; a second removal fails the check and ends the run here.
        velk_pubsub_unsubscribe(hub, a);
    });
    EXPECT_CRASH(r, "Test", "velk_check failed");
    // B:6 followed directly by the crash shows that A was already gone at the third publish.
    EXPECT_TRUE(core_test::contains(r.output, "B:5 A:5 B:6 \r\n\033[0;31m[CRASH]")) << r.describe();
}
