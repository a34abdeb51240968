// The shared I2C bus 1 and its device handles. A driver acquires its handle (locks the bus and
// switches the peripheral to the device's configuration), makes its transfers and releases it.
// Transfers poll the peripheral on the calling thread; every result is true only when every byte
// moved and the end condition arrived before the deadline. A target's not-acknowledge, a bus that
// stays in use or a deadline that passes return false: the caller decides.
//
// Device addresses are in 8-bit form (the 7-bit address shifted left by one).
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalI2cBusEventInit = 0,
    VelkHalI2cBusEventDeinit = 1,
    VelkHalI2cBusEventLock = 2,
    VelkHalI2cBusEventUnlock = 3,
    VelkHalI2cBusEventActivate = 4,
    VelkHalI2cBusEventDeactivate = 5,
} VelkHalI2cBusEvent;

typedef enum {
    VelkHalI2cBusHandleEventActivate = 0,
    VelkHalI2cBusHandleEventDeactivate = 1,
} VelkHalI2cBusHandleEvent;

typedef enum {
    VelkHalI2cBeginStart = 0,
    VelkHalI2cBeginRestart = 1,
    VelkHalI2cBeginResume = 2,
} VelkHalI2cBegin;

typedef enum {
    VelkHalI2cEndStop = 0,
    VelkHalI2cEndAwaitRestart = 1,
    VelkHalI2cEndPause = 2,
} VelkHalI2cEnd;

typedef struct VelkHalI2cBus VelkHalI2cBus;
typedef struct VelkHalI2cBusHandle VelkHalI2cBusHandle;
typedef void (*VelkHalI2cBusEventCallback)(VelkHalI2cBus* bus, VelkHalI2cBusEvent event);
typedef void (*VelkHalI2cBusHandleEventCallback)(VelkHalI2cBusHandle* handle, VelkHalI2cBusHandleEvent event);

struct VelkHalI2cBus {
    uint32_t i2c; // the peripheral's number (1: I2C1)
    VelkHalI2cBusHandle* current_handle;
    VelkHalI2cBusEventCallback callback;
};

struct VelkHalI2cBusHandle {
    VelkHalI2cBus* bus;
    VelkHalI2cBusHandleEventCallback callback;
};

extern VelkHalI2cBus velk_hal_i2c_bus_1;
extern VelkHalI2cBusHandle velk_hal_i2c_handle_1; // the charger

void velk_hal_i2c_init_early(void); // creates the bus mutex
void velk_hal_i2c_deinit_early(void); // frees it
void velk_hal_i2c_init(void);

// Locks the bus (waits without limit) and activates bus and handle. Acquiring a bus that a
// handle holds is a fatal check.
void velk_hal_i2c_acquire(VelkHalI2cBusHandle* handle);
// The handle must be the bus's current one.
void velk_hal_i2c_release(VelkHalI2cBusHandle* handle);

// One transaction with a deadline of `timeout` ms for all of it.
bool velk_hal_i2c_tx_ext(VelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, VelkHalI2cBegin begin, VelkHalI2cEnd end, uint32_t timeout);
bool velk_hal_i2c_rx_ext(VelkHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         VelkHalI2cBegin begin, VelkHalI2cEnd end, uint32_t timeout);
// A write from start to stop; `timeout` must not be 0.
bool velk_hal_i2c_tx(VelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
// A complete write and, only if it succeeded, a separate complete read (no repeated start);
// each with its own deadline.
bool velk_hal_i2c_trx(VelkHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout);
bool velk_hal_i2c_read_reg_8(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t* data,
                             uint32_t timeout);
bool velk_hal_i2c_read_mem(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout);
bool velk_hal_i2c_write_reg_8(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t data,
                              uint32_t timeout);
// Register, then the high byte, then the low byte.
bool velk_hal_i2c_write_reg_16(VelkHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint16_t data,
                               uint32_t timeout);

#ifdef __cplusplus
}
#endif
