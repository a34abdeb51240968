// Clock controller, power controller and flash access settings of the chip.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_HSE_HZ 16000000u
#define CHIP_HSI16_HZ 16000000u
#define CHIP_MSIS_RESET_HZ 4000000u
#define CHIP_LSE_HZ 32768u

typedef enum {
    ChipRccSysclkMsis = 0,
    ChipRccSysclkHsi16 = 1,
    ChipRccSysclkHse = 2,
    ChipRccSysclkPll1 = 3,
} ChipRccSysclk;

typedef enum {
    ChipRccPllSourceNone = 0,
    ChipRccPllSourceMsis = 1,
    ChipRccPllSourceHsi16 = 2,
    ChipRccPllSourceHse = 3,
} ChipRccPllSource;

typedef struct {
    ChipRccPllSource source;
    uint32_t m, n, p, q, r; // dividers and multiplier as values (M 1-16, N 4-512, P/Q/R 1-128)
    uint32_t input_range; // 0: 4-8 MHz, 1: 8-16 MHz
} ChipRccPllConfig;

typedef enum {
    ChipRccUsartClockPclk = 0,
    ChipRccUsartClockSysclk = 1,
    ChipRccUsartClockHsi16 = 2,
    ChipRccUsartClockLse = 3,
} ChipRccUsartClock;

typedef enum {
    ChipRccRtcClockNone = 0,
    ChipRccRtcClockLse = 1,
    ChipRccRtcClockLsi = 2,
    ChipRccRtcClockHseDiv32 = 3,
} ChipRccRtcClock;

typedef enum {
    ChipRccSai1ClockPll2P = 0,
    ChipRccSai1ClockPll3P = 1,
    ChipRccSai1ClockPll1P = 2,
    ChipRccSai1ClockPin = 3,
    ChipRccSai1ClockHsi16 = 4,
} ChipRccSai1Clock;

// Oscillators. A ready flag follows its enable once the oscillator runs; a failed crystal never
// becomes ready.
void chip_rcc_hse_enable(bool on);
bool chip_rcc_hse_is_ready(void);
void chip_rcc_lse_enable(bool on);
bool chip_rcc_lse_is_ready(void);
void chip_rcc_hsi16_enable(bool on);
bool chip_rcc_hsi16_is_ready(void);
void chip_rcc_hsi48_enable(bool on);
bool chip_rcc_hsi48_is_ready(void);
void chip_rcc_msik_enable(bool on);
bool chip_rcc_msik_is_ready(void);

void chip_rcc_pll1_configure(const ChipRccPllConfig* config);
ChipRccPllConfig chip_rcc_pll1_get_config(void);
void chip_rcc_pll1_enable(bool on);
bool chip_rcc_pll1_is_ready(void);

void chip_rcc_set_sysclk_source(ChipRccSysclk source);
ChipRccSysclk chip_rcc_get_sysclk_source(void);
// AHB/APB prescalers (1 = undivided).
void chip_rcc_set_bus_prescalers(uint32_t ahb, uint32_t apb1, uint32_t apb2, uint32_t apb3);

void chip_rcc_set_usart_clock(uint32_t usart, ChipRccUsartClock source); // usart 0-5

void chip_rcc_set_sai1_clock(ChipRccSai1Clock source);
ChipRccSai1Clock chip_rcc_get_sai1_clock(void);

typedef enum {
    ChipRccRngClockHsi48 = 0,
    ChipRccRngClockHsi48Div2 = 1,
    ChipRccRngClockHsi16 = 2,
} ChipRccRngClock;
void chip_rcc_set_rng_clock(ChipRccRngClock source);

// Backup domain: RTC clock source and enable (these survive resets with the backup domain).
void chip_rcc_set_rtc_clock(ChipRccRtcClock source);
ChipRccRtcClock chip_rcc_get_rtc_clock(void);
void chip_rcc_rtc_enable(bool on);

// Clock-security systems. The HSE failure raises the NMI; the LSE failure raises TAMP (line 4).
bool chip_rcc_hse_css_failed(void);
void chip_rcc_hse_css_clear(void);
void chip_rcc_lse_css_enable(bool on);
bool chip_rcc_lse_css_failed(void);

// Power controller.
void chip_pwr_set_clock(bool on);
void chip_pwr_set_voltage_range(uint32_t range); // 1-4
bool chip_pwr_is_voltage_ready(void);
void chip_pwr_set_backup_write_access(bool on); // DBP
bool chip_pwr_get_backup_write_access(void);
void chip_pwr_set_bkpsram_retention(bool on); // BREN
bool chip_pwr_get_bkpsram_retention(void);

// Flash wait states.
void chip_flash_set_latency(uint32_t wait_states);

#ifdef __cplusplus
}
#endif
