// Precise timers on the simulated chip's cycle counter: time-outs in exact virtual time.
#include <lib/toolbox/timers.h>

#include "tests/hal/hal_sim.h"

#include <gtest/gtest.h>

namespace {
struct Polls {
    int left;
};
bool after_polls(void* context) {
    return --static_cast<Polls*>(context)->left <= 0;
}
bool never(void*) {
    return false;
}
} // namespace

TEST(ToolboxPreciseTimerSim, TimeoutsInVirtualTime) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            SIM_CHECK_EQ(velk_hal_cpu_get_cycles_per_us(), 160);
            for(uint32_t us : {1u, 50u, 500u, 20000u}) {
                uint64_t t0 = kern_time_ns();
                PreciseTimer timer = precise_timer_create(us);
                SIM_CHECK_EQ(timer.timeout, us * 160);
                SIM_CHECK(!precise_timer_wait_for(timer, never, nullptr));
                uint64_t elapsed_ns = kern_time_ns() - t0;
                // Expired exactly when the counter passed the time-out, give or take a few reads.
                sim_harness_print("%u us: %s\n", us,
                                  elapsed_ns >= us * 1000ull && elapsed_ns <= us * 1000ull + 1000 ? "on time" : "off");
            }
            Polls polls{5};
            SIM_CHECK(precise_timer_wait_for(precise_timer_create(1000), after_polls, &polls));
            SIM_CHECK_EQ(polls.left, 0);
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "1 us: on time\n50 us: on time\n500 us: on time\n20000 us: on time\n") << r.describe();
}
