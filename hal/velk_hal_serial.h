// One asynchronous serial port: configure, transmit by polling, receive by interrupt, baud rates.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalSerialIdUsart1 = 0,
    VelkHalSerialIdUsart2 = 1,
    VelkHalSerialIdUsart3 = 2,
    VelkHalSerialIdUart4 = 3,
    VelkHalSerialIdUart5 = 4,
    VelkHalSerialIdUsart6 = 5,
    VelkHalSerialIdMax = 6,
} VelkHalSerialId;

typedef enum {
    VelkHalSerialDirectionNone = 0,
    VelkHalSerialDirectionTx = 1,
    VelkHalSerialDirectionRx = 2,
    VelkHalSerialDirectionTxRx = 3,
} VelkHalSerialDirection;

typedef enum {
    VelkHalSerialConfigDataBits7 = 0,
    VelkHalSerialConfigDataBits8 = 1,
    VelkHalSerialConfigDataBits9 = 2,
} VelkHalSerialConfigDataBits;

typedef enum {
    VelkHalSerialConfigParityNone = 0,
    VelkHalSerialConfigParityEven = 1,
    VelkHalSerialConfigParityOdd = 2,
} VelkHalSerialConfigParity;

typedef enum {
    VelkHalSerialConfigStopBits0_5 = 0,
    VelkHalSerialConfigStopBits1 = 1,
    VelkHalSerialConfigStopBits1_5 = 2,
    VelkHalSerialConfigStopBits2 = 3,
} VelkHalSerialConfigStopBits;

typedef enum {
    VelkHalSerialHwFlowControlNone = 0,
    VelkHalSerialHwFlowControlRts = 1,
    VelkHalSerialHwFlowControlCts = 2,
    VelkHalSerialHwFlowControlRtsCts = 3,
} VelkHalSerialHwFlowControl;

typedef enum {
    VelkHalSerialRxEventData = 1,
    VelkHalSerialRxEventIdle = 2,
    VelkHalSerialRxEventFrameError = 4,
    VelkHalSerialRxEventNoiseError = 8,
    VelkHalSerialRxEventParityError = 16,
    VelkHalSerialRxEventOverrunError = 32,
} VelkHalSerialRxEvent;

typedef enum {
    VelkHalSerialAutoBaudRateModeStartBit = 0,
    VelkHalSerialAutoBaudRateModeFallingEdge = 1,
    VelkHalSerialAutoBaudRateMode0x7FFrame = 2,
    VelkHalSerialAutoBaudRateMode0x55Frame = 3,
} VelkHalSerialAutoBaudRateMode;

typedef struct {
    VelkHalSerialId id;
    bool in_use;
} VelkHalSerialHandle;

// Called in interrupt context with the combined event flags; reads the data itself.
typedef void (*VelkHalSerialRxCallback)(VelkHalSerialHandle* handle, VelkHalSerialRxEvent event,
                                        void* context);

// Configures the port 8N1 at `baud`, enabled, FIFOs flushed.
void velk_hal_serial_init(VelkHalSerialHandle* handle, uint32_t baud);
// Port off, state freed; an uninitialised port is ignored.
void velk_hal_serial_deinit(VelkHalSerialHandle* handle);
bool velk_hal_serial_is_initialized(VelkHalSerialHandle* handle);

// 10 to 20,000,000 baud.
bool velk_hal_serial_is_baud_rate_supported(uint32_t baud);
void velk_hal_serial_set_baud_rate(VelkHalSerialHandle* handle, uint32_t baud);
// The rate the port actually runs at, from its divisor, prescaler and oversampling.
uint32_t velk_hal_serial_get_baud_rate(VelkHalSerialHandle* handle);

void velk_hal_serial_set_config(VelkHalSerialHandle* handle, VelkHalSerialConfigDataBits data_bits,
                                VelkHalSerialConfigParity parity,
                                VelkHalSerialConfigStopBits stop_bits);
void velk_hal_serial_set_transfer_direction(VelkHalSerialHandle* handle,
                                            VelkHalSerialDirection direction);
// Only on ports with both RTS and CTS pins; nothing otherwise.
void velk_hal_serial_set_hw_flow_control(VelkHalSerialHandle* handle,
                                         VelkHalSerialHwFlowControl mode);

void velk_hal_serial_suspend(VelkHalSerialHandle* handle);
void velk_hal_serial_resume(VelkHalSerialHandle* handle);
bool velk_hal_serial_is_enabled(VelkHalSerialHandle* handle);

// Writes whenever the transmit FIFO has room; one deadline of timeout_ms (0xFFFFFFFF: none)
// covers the whole call. Returns the count written.
size_t velk_hal_serial_tx(VelkHalSerialHandle* handle, const uint8_t* data, size_t size,
                          uint32_t timeout_ms);

bool velk_hal_serial_rx_available(VelkHalSerialHandle* handle);
uint8_t velk_hal_serial_rx(VelkHalSerialHandle* handle);

void velk_hal_serial_set_rx_callback(VelkHalSerialHandle* handle, VelkHalSerialRxCallback callback,
                                     void* context);
void velk_hal_serial_async_rx_start(VelkHalSerialHandle* handle, bool report_errors);
void velk_hal_serial_async_rx_stop(VelkHalSerialHandle* handle);

// False only when the hardware flags a detection error; a time-out without detection is true.
bool velk_hal_serial_set_auto_baud_rate(VelkHalSerialHandle* handle,
                                        VelkHalSerialAutoBaudRateMode mode, uint32_t timeout_ms);

// Flushes the transmit FIFO (waiting until empty) and/or the receive FIFO.
void velk_hal_serial_clear(VelkHalSerialHandle* handle, VelkHalSerialDirection direction);

#ifdef __cplusplus
}
#endif
