// Kernel hooks of the hardware layer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Logs "Init OK" (tag "VelkHalOs").
void velk_hal_os_init(void);
// The system tick passed on to the kernel once the scheduler has been started; before, nothing.
void velk_hal_os_tick(void);

#ifdef __cplusplus
}
#endif
