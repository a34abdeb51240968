// System services of the hardware layer on the simulated chip: the jumps to other images and the
// early teardown before them.
#include "hal_sim.h"

#include <chip/chip_rcc.h>

#include <gtest/gtest.h>

namespace {

// What the processor looks like when the other image would start.
void print_jump_state(uint32_t vector_table, void*) {
    bool lines_quiet = true;
    for(uint32_t irqn = 0; irqn < CHIP_IRQ_LINES; irqn++)
        lines_quiet = lines_quiet && !chip_nvic_is_enabled(irqn) && !chip_nvic_is_pending(irqn);
    sim_harness_print("jump %08x vtor %08x masked %d systick %d/%d lines quiet %d dbp %d icache %d/%u\n",
                      vector_table, chip_scb_get_vector_table_address(), kern_interrupts_masked() != 0,
                      chip_systick_is_counter_enabled(), chip_systick_is_interrupt_enabled(), lines_quiet,
                      chip_pwr_get_backup_write_access(), chip_icache_is_enabled(), chip_icache_invalidations());
    kern_exit(0);
}

} // namespace

TEST(HalCortex, JumpsHandTheProcessorOver) {
    struct Case {
        VelkHalCortexJumpType type;
        const char* expected;
    } cases[] = {
        {VelkHalCortexJumpDFU, "jump 0bf90000 vtor 0bf90000 masked 1 systick 0/0 lines quiet 1 dbp 0 icache 0/1\n"},
        {VelkHalCortexJumpSRAM, "jump 20000000 vtor 20000000 masked 1 systick 0/0 lines quiet 1 dbp 0 icache 0/1\n"},
        {VelkHalCortexJumpFlash, "jump 08000000 vtor 08000000 masked 1 systick 0/0 lines quiet 1 dbp 0 icache 0/1\n"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            chip_set_jump_handler(print_jump_state, nullptr);
            hal_sim_boot([&] {
                // A line enabled and one pending: both are quiet after the jump.
                chip_nvic_enable_irq(61);
                chip_nvic_set_priority(62, 10);
                chip_nvic_set_pending(62);
                SIM_CHECK(chip_pwr_get_backup_write_access());
                SIM_CHECK(chip_icache_is_enabled());
                velk_hal_cortex_jump(c.type);
            });
        });
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.output, c.expected);
    }
}

TEST(HalCortex, JumpErrors) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"returns", [] { velk_hal_cortex_jump(VelkHalCortexJumpFlash); }, "[CRASH][Init] Jump failed"},
        {"type 3", [] { velk_hal_cortex_resolve_jump_address((VelkHalCortexJumpType)3); },
         "[CRASH][Init] Invalid parameter"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            // A jump handler that returns stands for an image that did not start.
            chip_set_jump_handler([](uint32_t, void*) {}, nullptr);
            hal_sim_boot([&] { c.body(); });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << r.describe();
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << r.output;
    }
}

TEST(HalCortex, JumpWithoutABoardHandlerEndsTheRun) {
    SimRunResult r = sim_run([] { hal_sim_boot([] { velk_hal_cortex_jump(VelkHalCortexJumpDFU); }); });
    EXPECT_EQ(r.exit_code, CHIP_EXIT_JUMP) << r.describe();
}

TEST(Hal, DeinitEarlyUndoesTheEarlyState) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            SIM_CHECK(chip_rcc_get_rtcapb_clock());
            velk_hal_deinit_early();
            sim_harness_print("rtc access %d, rtc runs %d\n", chip_rcc_get_rtcapb_clock(),
                              chip_rcc_rtc_is_enabled());
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "rtc access 0, rtc runs 1\n");
}
