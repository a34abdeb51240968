#include "hal_sim.h"

#include <gtest/gtest.h>

TEST(HalBoot, InitListsLogOnConsole) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] { VELK_LOG_I("Test", "after init"); });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    printf("%s\n", r.output.c_str());
}
