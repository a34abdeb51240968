// SPI buses and the handles of the devices on them. A driver acquires its device's handle (which
// locks the bus and switches the peripheral to that device's configuration and pins), transmits,
// and releases it. Transfers are polled on the calling thread.
#pragma once

#include <hal/velk_hal_gpio.h>

#include <port/chip/chip_spi.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkHalSpiBusEventInit = 0,
    VelkHalSpiBusEventDeinit = 1,
    VelkHalSpiBusEventLock = 2,
    VelkHalSpiBusEventUnlock = 3,
    VelkHalSpiBusEventActivate = 4,
    VelkHalSpiBusEventDeactivate = 5,
} VelkHalSpiBusEvent;

typedef enum {
    VelkHalSpiBusHandleEventInit = 0,
    VelkHalSpiBusHandleEventDeinit = 1,
    VelkHalSpiBusHandleEventActivate = 2,
    VelkHalSpiBusHandleEventDeactivate = 3,
} VelkHalSpiBusHandleEvent;

typedef struct VelkHalSpiBus VelkHalSpiBus;
typedef struct VelkHalSpiBusHandle VelkHalSpiBusHandle;

typedef void (*VelkHalSpiBusEventCallback)(VelkHalSpiBus* bus, VelkHalSpiBusEvent event);
typedef void (*VelkHalSpiBusHandleEventCallback)(VelkHalSpiBusHandle* handle, VelkHalSpiBusHandleEvent event);

struct VelkHalSpiBus {
    ChipSpi spi;
    VelkHalSpiBusEventCallback callback;
    VelkHalSpiBusHandle* current_handle; // NULL while the bus is free
};

struct VelkHalSpiBusHandle {
    VelkHalSpiBus* bus;
    VelkHalSpiBusHandleEventCallback callback;
    const GpioPin* miso; // may be NULL
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

// Register encodings of the peripheral (CFG1/CFG2 fields in place).
typedef struct {
    uint32_t mode; // master bit
    uint32_t transfer_dir; // COMM field
    uint32_t data_width; // DSIZE field (bits - 1)
    uint32_t clk_polarity; // CPOL bit
    uint32_t clk_phase; // CPHA bit
    uint32_t nss_mode; // SSM bit (software slave select)
    uint32_t baud_prescaller; // MBR field
    uint32_t bit_order; // LSBFRST bit
    uint32_t crc_mode; // 0: off
    uint32_t crc_poly;
} VelkHalSpiBusCfg;

extern VelkHalSpiBus velk_hal_spi_bus_1;
extern VelkHalSpiBusHandle velk_hal_spi_bus_handle_back_display;
// Master, transmit only, 8 bits, clock idle high, data on the second edge, software slave
// select, prescaler 2, most significant bit first, no CRC.
extern const VelkHalSpiBusCfg velk_hal_spi_preset_back_display;

// Reset context: the bus (its mutex) and the back display handle (its pins).
void velk_hal_spi_config_init_early(void);
// Logs "Init OK".
void velk_hal_spi_config_init(void);
void velk_hal_spi_bus_init(VelkHalSpiBus* bus);
void velk_hal_spi_bus_handle_init(VelkHalSpiBusHandle* handle);

// Locks the bus (waiting without limit) and makes the handle current and active.
void velk_hal_spi_acquire(VelkHalSpiBusHandle* handle);
void velk_hal_spi_release(VelkHalSpiBusHandle* handle);
// Feeds the bytes as the FIFO takes them and waits for the end of transmission. `timeout` is not
// applied: in master transmit mode the peripheral always finishes. Returns true.
bool velk_hal_spi_bus_tx(VelkHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
// Writes the configuration; does nothing while the peripheral is enabled.
void velk_hal_spi_bus_set_config(ChipSpi spi, const VelkHalSpiBusCfg* bus_cfg);

#ifdef __cplusplus
}
#endif
