/*
 * Boots the system with one service and one startup hook and judges the run by its log and how it
 * ends. morvane_main takes both from the tables defined here, so the two tests share them and
 * service_mode picks the service's behaviour. A good run ends when the service calls kern_exit.
 */
#include "tests/core/core_test.h"

#include <core/boot.h>
#include <core/svc_startup.h>

namespace {

int service_mode = 0; // 0: checks the boot from the service's side, 1: returns at once
size_t heap_at_service_start = 0;

int32_t test_service(void*) {
    if(service_mode == 1) return 0;
    VelkThread* self = velk_thread_get_current();
    VELK_LOG_I("TestSrv", "appid %s prio %u", velk_thread_get_appid(velk_thread_get_id(self)),
               (unsigned)kern_task_priority(nullptr));
    // Taken before the service first sleeps, so hook memory still held at tick 100 makes the
    // second reading differ.
    heap_at_service_start = memmgr_get_free_heap();
    velk_delay_tick(100);
    // The hook thread has been reaped and freed: the heap is back where it was.
    VELK_LOG_I("TestSrv", "heap %s", memmgr_get_free_heap() == heap_at_service_start ? "balanced" : "leaked");
    kern_exit(0);
}

void test_hook(void) { VELK_LOG_I("Hook", "on %s", velk_thread_get_name(velk_thread_get_current())); }

} // namespace

extern "C" {
const MorvaneInternalApplication MORVANE_SERVICES[] = {
    {test_service, "TestSrv", "test_srv", 2048, MorvaneInternalApplicationFlagDefault},
};
const size_t MORVANE_SERVICES_COUNT = 1;
const MorvaneInternalOnStartHook MORVANE_ON_SYSTEM_START[] = {{test_hook, 1024}};
const size_t MORVANE_ON_SYSTEM_START_COUNT = 1;
}

TEST(CoreBootServices, ServicesStartInOrderAndHooksAreReaped) {
    auto r = sim_run([] { morvane_main(); });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    auto line = [](const std::string& tick, const std::string& tag, const std::string& text) {
        return tick + " \033[0;32m[I][" + tag + "] \033[0m" + text + "\r\n";
    };
    std::string tail = line("0", "SvcStartup", "Starting 1 services") + line("0", "TestSrv", "appid test_srv prio 16") +
                       line("0", "SvcStartup", "Running 1 startup hooks") + line("0", "Hook", "on Hook thread") +
                       line("0", "Morvane", "Startup complete") + line("100", "TestSrv", "heap balanced");
    // The tail is matched as one unbroken string, so a reordered or extra line in it fails the
    // test.
    EXPECT_TRUE(core_test::contains(r.output, line("0", "Morvane", "Boot mode 0") + tail)) << r.describe();
}

TEST(CoreBootServices, AServiceThatReturnsStopsTheSystem) {
    auto r = sim_run([] {
        // Must be set before the boot, as the service reads it first thing.
        service_mode = 1;
        morvane_main();
    });
    EXPECT_CRASH(r, "TestSrv", "Service threads MUST NOT return");
}
