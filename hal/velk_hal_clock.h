// System clock tree.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalClockHwSdMmc12 = 0,
    VelkHalClockHwSAI1 = 1,
} VelkHalClockHW;

// Core clock taken as 4 MHz (reset oscillator); system tick reloaded for 1 ms.
void velk_hal_clock_init_early(void);
// Early teardown before leaving this image: nothing to undo (the next image sets its own clocks).
void velk_hal_clock_deinit_early(void);
// The final clock tree: 16 MHz crystal into PLL1 (M 1, N 10, P and R 1) = 160 MHz. Logs "Init OK".
void velk_hal_clock_init(void);
// 160,000,000 for both identifiers after verifying the clock tree; anything else crashes.
uint32_t velk_hal_clock_get_freq(VelkHalClockHW hw);
// The core clock in Hz as currently configured.
uint32_t velk_hal_clock_get_core_freq(void);

#ifdef __cplusplus
}
#endif
