// Ownership of the serial ports, and the debug log on its console port.
#pragma once

#include <hal/velk_hal_serial.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_HAL_SERIAL_CONTROL_LOG_BAUD_RATE 230400u

// Once: the "SerialControlDriver" thread, then logging on Usart6 at 230400 baud.
void velk_hal_serial_control_init(void);
// The handle, marked in use; NULL when the port is already in use. Takes the log off the log port.
VelkHalSerialHandle* velk_hal_serial_control_acquire(VelkHalSerialId id);
// Deinitialises the port and frees it; the log returns to the log port.
void velk_hal_serial_control_release(VelkHalSerialHandle* handle);
// Whether the port is handed out.
bool velk_hal_serial_control_is_in_use(VelkHalSerialId id);
// Ends the control thread once it has served the requests queued before this one; the log stays
// on its port. Any later request is a programming error.
void velk_hal_serial_control_stop(void);
// id up to VelkHalSerialIdMax (none) and 9600 <= baud <= 4,000,000. Ignored before init.
void velk_hal_serial_control_set_logging_config(VelkHalSerialId id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
