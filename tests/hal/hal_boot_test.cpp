// The two initialisation lists on the simulated board, as the console shows them.
#include "hal_sim.h"

#include <gtest/gtest.h>

TEST(HalBoot, ConsoleShowsTheLateInitLines) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] { VELK_LOG_I("Test", "after init"); });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Lines before the serial control's log handler (MPU, VelkHalOs, VelkHalVersion, VelkHalClock)
    // go nowhere; the random generator and the flash fix-up log nothing. A blank record is reset.
    // Each line takes its time on the 230400-baud wire.
    EXPECT_EQ(r.output,
              "0 \033[0;33m[W][VelkHalNvm] \033[0mData was reset\r\n"
              "1 \033[0;32m[I][VelkHalNvm] \033[0mInit OK\r\n"
              "3 \033[0;32m[I][VelkHalSDMMC] \033[0mInit OK\r\n"
              "5 \033[0;32m[I][VelkHalRtc] \033[0mInit OK\r\n"
              "6 \033[0;32m[I][VelkHalInterrupt] \033[0mInit OK\r\n"
              "8 \033[0;32m[I][VelkHalSpiConfig] \033[0mInit OK\r\n"
              "10 \033[0;32m[I][VelkHalI2c] \033[0mInit OK\r\n"
              "12 \033[0;32m[I][VelkHalUsb] \033[0mInit OK\r\n"
              "13 \033[0;32m[I][VelkHalSAI] \033[0mmckdiv: 14, real_freq: 44642\r\n"
              "16 \033[0;32m[I][VelkHalSAI] \033[0merror: 1.23%\r\n"
              "18 \033[0;32m[I][VelkHalSAI] \033[0mvelk_hal_sai_init done\r\n"
              "20 \033[0;32m[I][Test] \033[0mafter init\r\n");
}
