// System services of the hardware layer on the simulated chip: the jumps to other images and the
// early teardown before them.
#include "hal_sim.h"

#include <chip/chip_gpio_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rcc_bus_sim.h>
#include <chip/chip_rng_sim.h>
#include <hal/velk_hal_random.h>
#include <hal/velk_hal_sdmmc.h>
#include <chip/chip_rtc_sim.h>
#include <chip/sdmmc_sim.h>

#include <iostream>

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
            auto print = [](const char* when) {
                sim_harness_print("%s: ahb1 %08x ahb2 %08x ahb3 %08x apb1 %08x/%08x apb3 %08x rtc %d\n", when,
                                  chip_rcc_bus_read(ChipRccBusAhb1, ChipRccBusRegEnable),
                                  chip_rcc_bus_read(ChipRccBusAhb2Grp1, ChipRccBusRegEnable),
                                  chip_rcc_bus_read(ChipRccBusAhb3, ChipRccBusRegEnable),
                                  chip_rcc_bus_read(ChipRccBusApb1Grp1, ChipRccBusRegEnable),
                                  chip_rcc_bus_read(ChipRccBusApb1Grp1, ChipRccBusRegReset),
                                  chip_rcc_bus_read(ChipRccBusApb3, ChipRccBusRegEnable), chip_rcc_rtc_is_enabled());
            };
            print("before");
            velk_hal_deinit_early();
            print("after");
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // Before, as the boot leaves them: GPDMA1, GPIOA-J, the USB core and PHY, the RNG and LPDMA1
    // clocked; of the APB peripherals the console port (USART6), SAI1 and the RTC's register
    // access. After: the DMA and GPIO clocks off, every APB clock on and out of reset; the
    // real-time clock keeps running.
    EXPECT_EQ(r.output,
              "before: ahb1 00000001 ahb2 0004c3ff ahb3 00000200 apb1 02000000/fdffffff apb3 00200000 rtc 1\n"
              "after: ahb1 00000000 ahb2 0004c000 ahb3 00000000 apb1 ffffffff/00000000 apb3 ffffffff rtc 1\n");
}

// ---- Random numbers -------------------------------------------------------------------------------

TEST(HalRandom, ValuesAndTheGeneratorFaults) {
    struct Case {
        const char* name;
        void (*inject)();
        uint32_t discarded;
    } cases[] = {
        {"clean", [] {}, 0},
        // The clock error is cleared and the value taken; the seed error spoils 12 values.
        {"clock error", [] { chip_rng_inject_clock_error(); }, 0},
        {"seed error", [] { chip_rng_inject_seed_error(); }, 12},
    };
    std::string clean_output;
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            chip_rng_seed(7);
            hal_sim_boot(
                [&] {
                    velk_hal_random_init(); // takes the first value for the C library's seed
                    c.inject();
                    uint32_t a = velk_hal_random_get();
                    uint32_t b = velk_hal_random_get();
                    ChipRngCounters n = chip_rng_counters();
                    uint32_t sr = chip_rng_read(ChipRngRegSr);
                    sim_harness_print("%08x %08x values %u early %u off %d flags %x\n", a, b, n.values,
                                      n.early_reads, !(chip_rng_read(ChipRngRegCr) & CHIP_RNG_CR_RNGEN),
                                      sr & (CHIP_RNG_SR_CEIS | CHIP_RNG_SR_SEIS | CHIP_RNG_SR_SECS));
                    SIM_CHECK_EQ(n.discarded, c.discarded);
                },
                false);
        });
        EXPECT_EQ(r.exit_code, 0) << c.name << r.describe();
        EXPECT_TRUE(r.failures.empty()) << c.name << r.describe();
        // Faults cost no value: the same seed gives the same values.
        if(clean_output.empty()) clean_output = r.output;
        EXPECT_EQ(r.output, clean_output) << c.name;
    }
    EXPECT_NE(clean_output.substr(0, 8), clean_output.substr(9, 8)) << clean_output;
    EXPECT_NE(clean_output.find("values 3 early 0 off 1 flags 0\n"), std::string::npos) << clean_output;
}

// ---- Memory protection ----------------------------------------------------------------------------

TEST(HalMpu, RegionsAndTheirAlignment) {
    struct Case {
        const char* name;
        void (*program)(VelkHalMpuRegion, uint32_t, uint32_t);
        uint32_t address, size;
        const char* expected; // the region as programmed, or empty for a stop of the system
    } cases[] = {
        {"read-only", velk_hal_mpu_protect_read_only, 0x20001000, 32, "20001000-2000101f access 2 xn 0 attr 2"},
        {"no access", velk_hal_mpu_protect_no_access, 0x20001000, 64, "20001000-2000103f access 4 xn 1 attr 2"},
        {"bkpsram", velk_hal_mpu_configure_bkpsram, 0x40036400, 2048, "40036400-40036bff access 0 xn 1 attr 2"},
        {"address off by 16", velk_hal_mpu_protect_no_access, 0x20001010, 32, ""},
        {"address off by 1", velk_hal_mpu_protect_read_only, 0x20001001, 32, ""},
        {"size 0", velk_hal_mpu_protect_read_only, 0x20001000, 0, ""},
        {"size 48", velk_hal_mpu_configure_bkpsram, 0x20001000, 48, ""},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            hal_sim_boot([&] {
                c.program(VelkHalMpuRegionStack, c.address, c.size);
                ChipMpuRegion reg = chip_mpu_get_region(VelkHalMpuRegionStack);
                sim_harness_print("%08x-%08x access %u xn %d attr %u mpu %d\n", reg.base, reg.limit, reg.access,
                                  reg.execute_never, reg.attribute_index, chip_mpu_is_enabled());
            });
        });
        if(*c.expected) {
            EXPECT_EQ(r.exit_code, 0) << c.name << r.describe();
            EXPECT_NE(r.output.find(std::string(c.expected) + " mpu 1\n"), std::string::npos) << c.name << r.output;
        } else {
            EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << r.describe();
            EXPECT_NE(r.output.find("[CRASH][Init] velk_check failed"), std::string::npos) << c.name << r.output;
        }
    }
}

// ---- Kernel hooks and sleep -----------------------------------------------------------------------

TEST(HalOs, SysTickReachesTheKernelOnlyOnceTheSchedulerStarted) {
    SimRunResult r = sim_run([] {
        hal_sim_boot(
            [] {
                // Through the vector table, as the tick interrupt arrives.
                kern_irq_enable(CHIP_EXCEPTION_SYSTICK, 1);
                for(int i = 0; i < 3; i++) kern_irq_set_pending(CHIP_EXCEPTION_SYSTICK);
                kern_scheduler_suspend();
                VelkSysTick_Handler(); // a suspended scheduler has been started: passed on
                kern_scheduler_resume();
                sim_harness_print("after start %u\n", kern_tick_interrupts());
            },
            false,
            [] {
                VelkSysTick_Handler();
                velk_hal_os_tick();
                sim_harness_print("before start %u\n", kern_tick_interrupts());
            });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.output, "before start 0\nafter start 4\n");
}

TEST(HalPower, SleepIsAvailableWithoutInsomnia) {
    SimRunResult r = sim_run([] {
        hal_sim_capture_console();
        hal_sim_boot([] {
            sim_harness_print("%d", velk_hal_power_sleep_available());
            velk_hal_power_insomnia_enter();
            velk_hal_power_insomnia_enter();
            sim_harness_print("%d", velk_hal_power_sleep_available());
            velk_hal_power_insomnia_exit();
            sim_harness_print("%d", velk_hal_power_sleep_available());
            velk_hal_power_insomnia_exit();
            sim_harness_print("%d\n", velk_hal_power_sleep_available());
            velk_hal_power_insomnia_exit(); // one exit too many
        });
    });
    EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << r.describe();
    EXPECT_NE(r.output.find("1001\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[CRASH][Init] velk_check failed"), std::string::npos) << r.output;
}

// ---- Pins and bus clocks of the serial ports and the SD host ----------------------------------------

namespace {

// mode, pull, speed, alternate function of one pin, as the port's registers hold them.
std::string pin_state(const GpioPin& pin) {
    uint32_t n = velk_hal_gpio_get_pin_num(&pin);
    uint32_t afr = chip_gpio_read((ChipGpioPort)pin.port, n < 8 ? ChipGpioRegAfrl : ChipGpioRegAfrh);
    char text[48];
    snprintf(text, sizeof(text), "m%u p%u s%u af%u", (chip_gpio_read((ChipGpioPort)pin.port, ChipGpioRegModer) >> (2 * n)) & 3,
             (chip_gpio_read((ChipGpioPort)pin.port, ChipGpioRegPupdr) >> (2 * n)) & 3,
             (chip_gpio_read((ChipGpioPort)pin.port, ChipGpioRegOspeedr) >> (2 * n)) & 3, (afr >> (4 * (n % 8))) & 0xF);
    return text;
}

} // namespace

TEST(HalPins, SerialPortsAndTheSdHostSetTheirPinsAndBusClocks) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            static VelkHalSerialHandle usart1 = {VelkHalSerialIdUsart1, false};
            sim_harness_print("usart1 off: %s %s clock %d\n", pin_state(gpio_usart1_tx).c_str(),
                              pin_state(gpio_usart1_rx).c_str(), chip_rcc_bus_is_running(ChipRccBusApb2, 1u << 14));
            velk_hal_serial_init(&usart1, 115200);
            sim_harness_print("usart1 on: %s %s clock %d\n", pin_state(gpio_usart1_tx).c_str(),
                              pin_state(gpio_usart1_rx).c_str(), chip_rcc_bus_is_running(ChipRccBusApb2, 1u << 14));
            velk_hal_serial_deinit(&usart1);
            sim_harness_print("usart1 again off: %s %s clock %d\n", pin_state(gpio_usart1_tx).c_str(),
                              pin_state(gpio_usart1_rx).c_str(), chip_rcc_bus_is_running(ChipRccBusApb2, 1u << 14));
            sim_harness_print("console: %s %s\n", pin_state(gpio_log_usart_tx).c_str(),
                              pin_state(gpio_log_usart_rx).c_str());
            velk_hal_sdmmc_init_card(); // no card: the pins and clocks are set up all the same
            std::string sd;
            for(const GpioPin* pin : {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2, &gpio_sd_card_d3,
                                      &gpio_sd_card_ck, &gpio_sd_card_cmd})
                sd += pin_state(*pin) + ",";
            sim_harness_print("sd: %s clock %d\n", sd.c_str(), chip_rcc_bus_is_running(ChipRccBusAhb2Grp1, 1u << 27));
        });
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // Alternate function 7, high speed, the receive line pulled up; analog when the port is off.
    EXPECT_EQ(r.output, "usart1 off: m3 p0 s0 af0 m3 p0 s0 af0 clock 0\n"
                        "usart1 on: m2 p0 s2 af7 m2 p1 s2 af7 clock 1\n"
                        "usart1 again off: m3 p0 s0 af7 m3 p0 s0 af7 clock 0\n"
                        "console: m2 p0 s2 af7 m2 p1 s2 af7\n"
                        "sd: m2 p0 s1 af12,m2 p0 s1 af12,m2 p0 s1 af12,m2 p0 s1 af12,m2 p0 s1 af12,m2 p0 s1 af12, "
                        "clock 1\n");
}

// ---- Clock tree -------------------------------------------------------------------------------------

// The clock tree's frequencies as the simulated clock controller derives them from its registers,
// against what the configuration's values give: the 16 MHz crystal into PLL1 with M 1, N 10 and
// P = R = 1, every bus prescaler 1, the UARTs on the system clock, SDMMC and SAI1 on PLL1 P.
TEST(HalClock, TreeFrequencies) {
    SimRunResult r = sim_run([] {
        hal_sim_boot([] {
            static VelkHalSerialHandle usart1 = {VelkHalSerialIdUsart1, false};
            static VelkHalSerialHandle usart2 = {VelkHalSerialIdUsart2, false};
            velk_hal_serial_init(&usart1, 115200);
            velk_hal_serial_init(&usart2, 115200);
            velk_hal_sdmmc_init_card(); // no card: its kernel clock is selected all the same
            ChipRccPllConfig pll = chip_rcc_pll1_get_config();
            sim_harness_print("pll1 source %d m %u n %u p %u r %u range %u on %d; sysclk %d latency %u range %u\n",
                              pll.source, pll.m, pll.n, pll.p, pll.r, pll.input_range, chip_rcc_pll1_is_ready(),
                              chip_rcc_get_sysclk_source(), chip_flash_get_latency(), chip_pwr_get_voltage_range());
            const uint32_t expected = CHIP_HSE_HZ / 1 * 10 / 1;
            struct {
                const char* name;
                uint32_t hz;
            } clocks[] = {
                {"system", chip_rcc_get_sysclk_hz()},
                {"ahb", chip_rcc_get_hclk_hz()},
                {"apb1", chip_rcc_get_apb_hz(1)},
                {"apb2", chip_rcc_get_apb_hz(2)},
                {"apb3", chip_rcc_get_apb_hz(3)},
                {"usart1", chip_rcc_get_usart_clock_hz(ChipUsart1)},
                {"usart2", chip_rcc_get_usart_clock_hz(ChipUsart2)},
                {"usart6", chip_rcc_get_usart_clock_hz(ChipUsart6)},
                {"sdmmc", SDMMC_GetKernelClockHz()},
                {"sai1", chip_rcc_get_sai1_clock_hz()},
                {"hal sdmmc", velk_hal_clock_get_freq(VelkHalClockHwSdMmc12)},
                {"hal sai1", velk_hal_clock_get_freq(VelkHalClockHwSAI1)},
                {"core", velk_hal_clock_get_core_freq()},
            };
            for(const auto& c : clocks) {
                sim_harness_print("%s %u\n", c.name, c.hz);
                SIM_CHECK_EQ(c.hz, expected);
            }
            for(ChipUsartId u : {ChipUsart1, ChipUsart2, ChipUsart6})
                SIM_CHECK_EQ(chip_rcc_get_usart_clock(u), ChipRccUsartClockSysclk);
        });
    });
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    std::cout << r.output; // the figures, for the record
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')),
              "pll1 source 3 m 1 n 10 p 1 r 1 range 1 on 1; sysclk 3 latency 4 range 1");
}

TEST(HalClock, UnknownIdentifierAndAChangedTree) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"id 2", [] { velk_hal_clock_get_freq((VelkHalClockHW)2); }, "[CRASH][Init] Unknown hardware"},
        {"PLL1 P changed",
         [] {
             // P feeds the kernel clocks, R the system clock: the console keeps its rate.
             chip_rcc_set_sysclk_source(ChipRccSysclkHse);
             chip_rcc_pll1_enable(false);
             ChipRccPllConfig pll = chip_rcc_pll1_get_config();
             pll.p = 2;
             chip_rcc_pll1_configure(&pll);
             chip_rcc_pll1_enable(true);
             chip_rcc_set_sysclk_source(ChipRccSysclkPll1);
             velk_hal_clock_get_freq(VelkHalClockHwSdMmc12);
         },
         "[CRASH][Init] velk_check failed"},
        {"SAI1 on another source",
         [] {
             chip_rcc_set_sai1_clock(ChipRccSai1ClockHsi16);
             velk_hal_clock_get_freq(VelkHalClockHwSAI1);
         },
         "[CRASH][Init] velk_check failed"},
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_capture_console();
            hal_sim_boot([&] { c.body(); });
        });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << r.describe();
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << r.output;
    }
}

// ---- Real-time clock prescalers and marker ------------------------------------------------------------

TEST(HalRtc, PrescalersAndMarker) {
    struct Case {
        uint32_t marker_before;
        const char* expected;
    } cases[] = {
        {0, "prer 7f00ff marker 4337 date 2026-01-01 00:00"},       // no marker: set and the clock started
        {4336, "prer 7f00ff marker 4337 date 2026-01-01 00:00"},    // a wrong one is no marker
        {4337, "prer 7f00ff marker 4337 date 2031-03-04 05:06"},    // kept, and the time with it
    };
    for(const Case& c : cases) {
        SimRunResult r = sim_run([&] {
            hal_sim_boot(
                [&] {
                    DateTimeMs t = velk_hal_rtc_get_datetime();
                    sim_harness_print("prer %x marker %u date %04u-%02u-%02u %02u:%02u\n",
                                      chip_rtc_read(ChipRtcRegPrer), chip_rtc_read_backup(0), t.year, t.month,
                                      t.day, t.hour, t.minute);
                },
                true,
                [&] {
                    // What a previous run left in the backup domain.
                    chip_rtc_write_backup(0, c.marker_before);
                    chip_rtc_set_calendar_ms(((31ull * 365 + 8 + 31 + 28 + 3) * 86400 + 5 * 3600 + 6 * 60) * 1000);
                });
        });
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.output, std::string(c.expected) + "\n") << c.marker_before;
    }
}
