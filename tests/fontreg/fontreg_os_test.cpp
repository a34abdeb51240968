// The engine's operating-system layer on the simulated kernel: engine threads are core threads
// at the mapped priorities, the engine mutex excludes, a thread sync wakes its waiter and keeps a
// signal that came first; the unsupported and the null cases stop the system.
#include <lib/lv_engine/lv_init.h>
#include <lib/lv_engine/lv_os.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/thread.h>
#include <tests/hal/hal_sim.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The body runs on "Init"; a reaper of its own priority lets finished threads be joined.
void boot_with_reaper(std::function<void()> body) {
    hal_sim_boot([=] {
        VelkThread* reaper = velk_thread_alloc_ex(
            "Reaper", 4096, [](void*) -> int32_t { velk_thread_scrub(); }, nullptr);
        velk_thread_set_priority(reaper, VelkThreadPriorityInit);
        velk_thread_start(reaper);
        body();
    });
}

void run_ok(std::function<void()> body) {
    SimRunResult r = sim_run([=] { boot_with_reaper(body); }, 30);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(FontregOs, ThreadsRunWithTheirNameAndMappedPriority) {
    run_ok([] {
        const lv_thread_prio_t prios[] = {LV_THREAD_PRIO_LOWEST, LV_THREAD_PRIO_LOW, LV_THREAD_PRIO_MID,
                                          LV_THREAD_PRIO_HIGH, LV_THREAD_PRIO_HIGHEST};
        const uint32_t expected[] = {14, 15, 16, 17, 18};
        for(size_t i = 0; i < 5; i++) {
            static std::string seen;
            static lv_thread_t thread;
            static lv_thread_sync_t done;
            static int tag;
            seen.clear();
            tag = (int)i;
            lv_thread_sync_init(&done);
            SIM_CHECK_EQ(lv_thread_init(&thread, "swdraw", prios[i],
                                     [](void* user) {
                                         SIM_CHECK(user == &tag);
                                         seen = std::string(velk_thread_get_name(velk_thread_get_current())) + " " +
                                                std::to_string(kern_task_priority(NULL));
                                         lv_thread_sync_signal(&done);
                                     },
                                     4096, &tag), LV_RESULT_OK);
            // Every mapped priority is above Init's, so the thread has run already.
            SIM_CHECK_EQ(seen, "swdraw " + std::to_string(expected[i]));
            SIM_CHECK_EQ(lv_thread_sync_wait(&done), LV_RESULT_OK);
            velk_thread_join(thread.velk_thread);
            SIM_CHECK_EQ(velk_thread_get_return_code(thread.velk_thread), 0);
            velk_thread_free(thread.velk_thread);
        }
    });
}

// Two threads of equal priority increment a counter with a delay inside the locked region; the
// engine's global lock (lv_lock) is the same kind of mutex.
TEST(FontregOs, MutexExcludesAndTheGlobalLockUsesIt) {
    run_ok([] {
        static lv_mutex_t mutex;
        static int inside, counter, overlaps;
        static lv_thread_t a, b;
        SIM_CHECK_EQ(lv_mutex_init(&mutex), LV_RESULT_OK);
        SIM_CHECK_NE(mutex.velk_mutex, nullptr);
        auto body = [](void*) {
            for(int i = 0; i < 20; i++) {
                SIM_CHECK_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
                if(inside++) overlaps++;
                int c = counter;
                velk_delay_tick(1);
                counter = c + 1;
                inside--;
                SIM_CHECK_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
                velk_thread_yield();
            }
        };
        lv_thread_init(&a, "A", LV_THREAD_PRIO_MID, body, 4096, nullptr);
        lv_thread_init(&b, "B", LV_THREAD_PRIO_MID, body, 4096, nullptr);
        velk_thread_join(a.velk_thread);
        velk_thread_join(b.velk_thread);
        SIM_CHECK_EQ(counter, 40);
        SIM_CHECK_EQ(overlaps, 0);
        // A second unlock fails: the mutex is not held any more.
        SIM_CHECK_EQ(lv_mutex_unlock(&mutex), LV_RESULT_INVALID);
        SIM_CHECK_EQ(lv_mutex_lock_isr(&mutex), LV_RESULT_INVALID);
        SIM_CHECK_EQ(lv_mutex_delete(&mutex), LV_RESULT_OK);

        // The global lock: held by Init, a thread that takes it waits for the unlock.
        static uint32_t taken_at;
        lv_init();
        lv_lock();
        lv_thread_init(&a, "Locker", LV_THREAD_PRIO_HIGH,
                       [](void*) {
                           lv_lock();
                           taken_at = velk_get_tick();
                           lv_unlock();
                       },
                       4096, nullptr);
        uint32_t start = velk_get_tick();
        velk_delay_tick(7);
        SIM_CHECK_EQ(taken_at, 0);
        lv_unlock();
        SIM_CHECK_EQ(taken_at, start + 7);
        lv_deinit();
    });
}

TEST(FontregOs, ThreadSyncKeepsAnEarlySignalAndWakesItsWaiter) {
    run_ok([] {
        static lv_thread_sync_t sync;
        static std::vector<std::string> events;
        static lv_thread_t waiter, signaller;
        SIM_CHECK_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);
        SIM_CHECK(sync.sync_thread == nullptr && !sync.sync_pending);

        // A signal before the wait is kept: the wait returns at once and clears it.
        SIM_CHECK_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        SIM_CHECK(sync.sync_pending);
        uint32_t start = velk_get_tick();
        SIM_CHECK_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        SIM_CHECK(velk_get_tick() == start && !sync.sync_pending);

        // The next wait blocks until a signal from another thread, 5 ms later.
        lv_thread_init(&signaller, "Signaller", LV_THREAD_PRIO_HIGH,
                       [](void*) {
                           velk_delay_tick(5);
                           events.push_back("signal");
                           lv_thread_sync_signal(&sync);
                           events.push_back("signalled");
                       },
                       4096, nullptr);
        start = velk_get_tick();
        SIM_CHECK_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        events.push_back("woken");
        SIM_CHECK_EQ(velk_get_tick(), start + 5);
        SIM_CHECK(sync.sync_thread == nullptr && !sync.sync_pending);
        // The signaller outranks Init, so it finished before Init ran on.
        SIM_CHECK((events == std::vector<std::string>{"signal", "signalled", "woken"}));

        // A waiter of higher priority runs as soon as it is signalled.
        events.clear();
        lv_thread_init(&waiter, "Waiter", LV_THREAD_PRIO_HIGHEST,
                       [](void*) {
                           events.push_back("wait");
                           lv_thread_sync_wait(&sync);
                           events.push_back("woken");
                       },
                       4096, nullptr);
        SIM_CHECK_EQ(sync.sync_thread, velk_thread_get_id(waiter.velk_thread));
        events.push_back("signal");
        lv_thread_sync_signal(&sync);
        events.push_back("signalled");
        SIM_CHECK((events == std::vector<std::string>{"wait", "signal", "woken", "signalled"}));
        SIM_CHECK(!sync.sync_pending);
        SIM_CHECK_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
    });
}

TEST(FontregOs, UnsupportedAndNullCallsStopTheSystem) {
    struct Case {
        const char* name;
        void (*body)();
        const char* crash;
    } cases[] = {
        {"delete",
         [] {
             static lv_thread_t t;
             lv_thread_init(&t, "T", LV_THREAD_PRIO_MID, [](void*) {}, 4096, nullptr);
             lv_thread_delete(&t);
         },
         "[CRASH][Init] VelkOsal: Cannot delete threads"},
        {"null thread", [] { lv_thread_init(nullptr, "T", LV_THREAD_PRIO_MID, [](void*) {}, 4096, nullptr); },
         "[CRASH][Init] velk_check failed"},
        {"null callback",
         [] {
             static lv_thread_t t;
             lv_thread_init(&t, "T", LV_THREAD_PRIO_MID, nullptr, 4096, nullptr);
         },
         "[CRASH][Init] velk_check failed"},
        {"null mutex", [] { lv_mutex_lock(nullptr); }, "[CRASH][Init] velk_check failed"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run(
            [&] {
                hal_sim_capture_console();
                hal_sim_boot([&] { c.body(); });
            },
            30);
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find(c.crash), std::string::npos) << c.name << "\n" << r.output;
    }
}

} // namespace
