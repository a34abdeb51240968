// The simulator's side of chip_rcc: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_rcc.h>

#ifdef __cplusplus
extern "C" {
#endif

// The system clock frequency that the current configuration gives.
uint32_t chip_rcc_get_sysclk_hz(void);
// Changes with every write to the clock and power controllers (for caches of derived rates).
uint32_t chip_rcc_generation(void);
uint32_t chip_rcc_get_pclk_hz(void);
ChipRccUsartClock chip_rcc_get_usart_clock(uint32_t usart);
uint32_t chip_rcc_get_usart_clock_hz(uint32_t usart);
// The SAI1 kernel clock the mux selects (only PLL1 P and HSI16 are modelled; others give 0).
uint32_t chip_rcc_get_sai1_clock_hz(void);
// The clock tree's outputs as configured: PLL1 P, AHB (HCLK), APB1-3 (PCLK1-3).
uint32_t chip_rcc_get_pll1_p_hz(void);
uint32_t chip_rcc_get_hclk_hz(void);
uint32_t chip_rcc_get_apb_hz(uint32_t apb); // apb 1-3
ChipRccRngClock chip_rcc_get_rng_clock(void);
bool chip_rcc_rtc_is_enabled(void);
bool chip_rcc_lse_css_is_enabled(void);
uint32_t chip_pwr_get_voltage_range(void);
uint32_t chip_flash_get_latency(void);

// ---- Host side --------------------------------------------------------------------------------
// Crystal failures: the HSE one sets its flag and raises the NMI; the LSE one sets its flag and
// raises TAMP, the oscillator stays ready when `still_running`.
void chip_rcc_inject_hse_failure(void);
void chip_rcc_inject_lse_failure(bool still_running);
// Everything back to the reset state except the backup domain (tests: everything).
void chip_rcc_reset(bool backup_domain_too);
// The backup domain's clock state for persistence: bit 0 LSE on, bits 8-9 RTC source, bit 15 RTC on.
uint32_t chip_rcc_get_bdcr(void);
void chip_rcc_set_bdcr(uint32_t value);

#ifdef __cplusplus
}
#endif
