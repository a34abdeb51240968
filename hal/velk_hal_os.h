// Kernel hooks of the hardware layer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Logs "Init OK" (tag "VelkHalOs").
void velk_hal_os_init(void);

#ifdef __cplusplus
}
#endif
