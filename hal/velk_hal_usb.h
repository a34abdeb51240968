// The USB high-speed core: powered, reset and left soft-disconnected, so that a host sees no
// device while this image runs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Clocks, PHY, supply and boosters, core reset; each wait bounded by 10 ms. Logs "Init OK" (tag
// "VelkHalUsb") when every step succeeded, else the failing step's error line.
void velk_hal_usb_init(void);

#ifdef __cplusplus
}
#endif
