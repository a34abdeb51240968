// Resets.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// System reset of the whole microcontroller. Does not return.
void velk_hal_power_reset(void) __attribute__((noreturn));

// Code that must not be put to sleep holds the insomnia counter up between enter and exit.
void velk_hal_power_insomnia_enter(void);
void velk_hal_power_insomnia_exit(void); // more exits than enters stop the system
// True unless the insomnia counter is non-zero.
bool velk_hal_power_sleep_available(void);

// Resets the co-processor through its reset and boot-select lines; with `to_dfu` it starts its
// boot loader (returns 170 ms later), else its application (returns after 20 ms).
void velk_hal_power_reset_917(bool to_dfu);

#ifdef __cplusplus
}
#endif
