/*
 * Moves the processor from its reset clock to the PLL and records the resulting frequency. The
 * recorded value is kept by hand, not measured, and both the system tick and the
 * cycles-per-microsecond figure derive from it, so any change of clock source has to update it.
 */
#include <hal/velk_hal_clock.h>

#include <port/chip/chip_cortex.h>
#include <port/chip/chip_rcc.h>
#include <core/check.h>
#include <core/log.h>

#define CLOCK_RESET_HZ 4000000u
#define CLOCK_CORE_HZ 160000000u

static uint32_t clock_core_hz = CLOCK_RESET_HZ;

void velk_hal_clock_init_early(void) {
    clock_core_hz = CLOCK_RESET_HZ;
    // The tick counter passes through zero, so the reload is one less than the cycles in 1 ms:
    // 4,000,000 / 1000 - 1 = 3999.
    chip_systick_config(clock_core_hz / 1000u - 1u, true, false);
}

void velk_hal_clock_deinit_early(void) {}

void velk_hal_clock_init(void) {
    // Flash wait states and core voltage are raised while the clock is still slow, because the
    // higher frequency depends on both.
    chip_flash_set_latency(4);
    chip_pwr_set_clock(true);
    chip_pwr_set_voltage_range(1);
    while(!chip_pwr_is_voltage_ready()) {
    }

    chip_rcc_hse_enable(true);
    while(!chip_rcc_hse_is_ready()) {
    }
    // Only started here; nothing below waits for this oscillator.
    chip_rcc_lse_enable(true);

    ChipRccPllConfig pll = {};
    pll.source = ChipRccPllSourceHse;
    pll.m = 1;
    pll.n = 10;
    pll.p = 1;
    pll.q = 2;
    pll.r = 1;
    pll.input_range = 1; // 8-16 MHz
    chip_rcc_pll1_configure(&pll);
    chip_rcc_pll1_enable(true);
    while(!chip_rcc_pll1_is_ready()) {
    }

    chip_rcc_set_sysclk_source(ChipRccSysclkPll1);
    // The tick is reloaded for 160 MHz below (159,999), so the switch must have taken effect
    // first.
    while(chip_rcc_get_sysclk_source() != ChipRccSysclkPll1) {
    }
    chip_rcc_set_bus_prescalers(1, 1, 1, 1);
    clock_core_hz = CLOCK_CORE_HZ;
    chip_systick_config(clock_core_hz / 1000u - 1u, true, false);

    // Peripheral kernel clocks.
    chip_rcc_hsi16_enable(true);
    while(!chip_rcc_hsi16_is_ready()) {
    }
    chip_rcc_msik_enable(true);
    while(!chip_rcc_msik_is_ready()) {
    }

    VELK_LOG_I("VelkHalClock", "Init OK");
}

uint32_t velk_hal_clock_get_core_freq(void) { return clock_core_hz; }

uint32_t velk_hal_clock_get_freq(VelkHalClockHW hw) {
    if(hw != VelkHalClockHwSdMmc12 && hw != VelkHalClockHwSAI1) velk_crash("Unknown hardware");
    ChipRccPllConfig pll = chip_rcc_pll1_get_config();
    velk_check(pll.source == ChipRccPllSourceHse && pll.m == 1 && pll.n == 10 && pll.p == 1);
    // SAI1 has a selectable clock source, and the result below holds only for the PLL1 P output.
    if(hw == VelkHalClockHwSAI1) velk_check(chip_rcc_get_sai1_clock() == ChipRccSai1ClockPll1P);
    return CHIP_HSE_HZ / pll.m * pll.n / pll.p;
}
