// Resets.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// System reset of the whole microcontroller. Does not return.
void velk_hal_power_reset(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
