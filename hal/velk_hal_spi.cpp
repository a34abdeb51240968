/*
 * Shares one SPI bus between threads and drives a display on it, transmitting by polling. Early
 * init sets up the mutex and pins; after that a user acquires the handle, transmits and releases
 * it. Both steps work through event callbacks at two levels: the bus callback locks and switches
 * the peripheral on and off, while the handle callback deals with configuration and chip select.
 * The bus records its current owner in between, and transmitting checks it.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_spi.h>

#include <core/check.h>
#include <core/log.h>
#include <core/mutex.h>

#define TAG "VelkHalSpiConfig"

static VelkMutex* velk_hal_spi_bus_1_mutex;

static void velk_hal_spi_bus_1_event_callback(VelkHalSpiBus* bus, VelkHalSpiBusEvent event);
static void velk_hal_spi_bus_1_handle_event_callback(VelkHalSpiBusHandle* handle, VelkHalSpiBusHandleEvent event);

VelkHalSpiBus velk_hal_spi_bus_1 = {ChipSpi1, velk_hal_spi_bus_1_event_callback, NULL};

VelkHalSpiBusHandle velk_hal_spi_bus_handle_back_display = {
    &velk_hal_spi_bus_1,      velk_hal_spi_bus_1_handle_event_callback,
    NULL,                     &gpio_back_display_spi_sdin,
    &gpio_back_display_spi_sclk, &gpio_back_display_cs,
};

const VelkHalSpiBusCfg velk_hal_spi_preset_back_display = {
    CHIP_SPI_CFG2_MASTER,
    1u << CHIP_SPI_CFG2_COMM_SHIFT, // simplex transmit
    7, // 8-bit frames
    CHIP_SPI_CFG2_CPOL, // clock idle high
    CHIP_SPI_CFG2_CPHA, // data on the second edge
    CHIP_SPI_CFG2_SSM,
    0, // prescaler 2
    0, // most significant bit first
    0,
    7,
};

static void velk_hal_spi_bus_1_event_callback(VelkHalSpiBus* bus, VelkHalSpiBusEvent event) {
    (void)bus;
    switch(event) {
    case VelkHalSpiBusEventInit:
        velk_hal_spi_bus_1_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
        velk_hal_spi_bus_1.current_handle = NULL;
        break;
    case VelkHalSpiBusEventDeinit:
        velk_mutex_free(velk_hal_spi_bus_1_mutex);
        velk_hal_spi_bus_1_mutex = NULL;
        break;
    case VelkHalSpiBusEventLock:
        velk_check(velk_mutex_acquire(velk_hal_spi_bus_1_mutex, VelkWaitForever) == VelkStatusOk);
        break;
    case VelkHalSpiBusEventUnlock: velk_check(velk_mutex_release(velk_hal_spi_bus_1_mutex) == VelkStatusOk); break;
    case VelkHalSpiBusEventActivate: velk_hal_bus_enable(VelkHalBusSPI1); break;
    case VelkHalSpiBusEventDeactivate: velk_hal_bus_disable(VelkHalBusSPI1); break;
    }
}

static void spi_set_cs(const VelkHalSpiBusHandle* handle, bool high) { velk_hal_gpio_write(handle->cs, high); }

static void velk_hal_spi_bus_1_handle_event_callback(VelkHalSpiBusHandle* handle, VelkHalSpiBusHandleEvent event) {
    ChipSpi spi = handle->bus->spi;
    switch(event) {
    case VelkHalSpiBusHandleEventInit:
        // Level first, then output mode: the pin starts out driving high, so the display is not
        // selected by accident during setup.
        spi_set_cs(handle, true);
        velk_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        velk_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        velk_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        break;
    case VelkHalSpiBusHandleEventDeinit:
        spi_set_cs(handle, true);
        velk_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
        break;
    case VelkHalSpiBusHandleEventActivate: {
        const VelkHalSpiBusCfg* cfg = &velk_hal_spi_preset_back_display;
        // Configuration must come before SPE is set, as velk_hal_spi_bus_set_config returns
        // without writing on an enabled peripheral. Chip select is active low and falls last, once
        // the clock settings are in force.
        velk_hal_spi_bus_set_config(spi, cfg);
        chip_spi_write(spi, ChipSpiRegCr1, chip_spi_read(spi, ChipSpiRegCr1) | CHIP_SPI_CR1_SPE);
        if(cfg->mode & CHIP_SPI_CFG2_MASTER)
            chip_spi_write(spi, ChipSpiRegCr1, chip_spi_read(spi, ChipSpiRegCr1) | CHIP_SPI_CR1_CSTART);
        spi_set_cs(handle, false);
        break;
    }
    case VelkHalSpiBusHandleEventDeactivate:
        spi_set_cs(handle, true);
        // Clearing SPE also lets the next activation write its configuration.
        chip_spi_write(spi, ChipSpiRegCr1, chip_spi_read(spi, ChipSpiRegCr1) & ~CHIP_SPI_CR1_SPE);
        break;
    }
}

void velk_hal_spi_bus_init(VelkHalSpiBus* bus) {
    velk_check(bus);
    bus->callback(bus, VelkHalSpiBusEventInit);
}

void velk_hal_spi_bus_handle_init(VelkHalSpiBusHandle* handle) {
    velk_check(handle);
    handle->callback(handle, VelkHalSpiBusHandleEventInit);
}

void velk_hal_spi_config_init_early(void) {
    velk_hal_spi_bus_init(&velk_hal_spi_bus_1);
    velk_hal_spi_bus_handle_init(&velk_hal_spi_bus_handle_back_display);
}

void velk_hal_spi_config_init(void) { VELK_LOG_I(TAG, "Init OK"); }

void velk_hal_spi_acquire(VelkHalSpiBusHandle* handle) {
    velk_check(handle);
    VelkHalSpiBus* bus = handle->bus;
    bus->callback(bus, VelkHalSpiBusEventLock);
    bus->callback(bus, VelkHalSpiBusEventActivate);
    // An owner still recorded after the lock is obtained means acquire and release were not
    // paired.
    velk_check(bus->current_handle == NULL);
    bus->current_handle = handle;
    handle->callback(handle, VelkHalSpiBusHandleEventActivate);
}

// Undoes acquire in reverse. The owner is cleared and the peripheral switched off before the
// unlock; otherwise the next thread could find an owner still recorded, or have the bus switched
// off under it.
void velk_hal_spi_release(VelkHalSpiBusHandle* handle) {
    velk_check(handle);
    VelkHalSpiBus* bus = handle->bus;
    velk_check(bus->current_handle == handle);
    handle->callback(handle, VelkHalSpiBusHandleEventDeactivate);
    bus->current_handle = NULL;
    bus->callback(bus, VelkHalSpiBusEventDeactivate);
    bus->callback(bus, VelkHalSpiBusEventUnlock);
}

bool velk_hal_spi_bus_tx(VelkHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    (void)timeout;
    velk_check(handle);
    velk_check(handle->bus->current_handle == handle);
    velk_check(buffer);
    velk_check(size != 0);
    ChipSpi spi = handle->bus->spi;
    for(size_t i = 0; i < size; i++) {
        // Waits for room in the transmit FIFO; each byte is one frame under the 8-bit preset.
        while(!(chip_spi_read(spi, ChipSpiRegSr) & CHIP_SPI_SR_TXP)) {
        }
        chip_spi_write(spi, ChipSpiRegTxdr, buffer[i]);
    }
    // The last write only fills the FIFO. Without waiting for TXC, a release right afterwards
    // could raise chip select while bits are still going out.
    while(!(chip_spi_read(spi, ChipSpiRegSr) & CHIP_SPI_SR_TXC)) {
    }
    chip_spi_write(spi, ChipSpiRegIfcr, CHIP_SPI_IFCR_OVRC);
    return true;
}

void velk_hal_spi_bus_set_config(ChipSpi spi, const VelkHalSpiBusCfg* cfg) {
    velk_check(cfg);
    if(chip_spi_read(spi, ChipSpiRegCr1) & CHIP_SPI_CR1_SPE) return;
    // Both fields are masked so that an oversized value cannot spill into other bits. The display
    // preset holds 7 for 8-bit frames and 0 for prescaler 2, so cfg1 becomes 7.
    uint32_t cfg1 = (cfg->data_width & CHIP_SPI_CFG1_DSIZE_MASK) |
                    ((cfg->baud_prescaller << CHIP_SPI_CFG1_MBR_SHIFT) & CHIP_SPI_CFG1_MBR_MASK);
    // These fields are combined unshifted, so a preset must hold them already in register
    // position, as its transfer direction does with CHIP_SPI_CFG2_COMM_SHIFT. A 0, such as the bit
    // order, leaves its bits clear.
    uint32_t cfg2 = cfg->mode | cfg->transfer_dir | cfg->clk_polarity | cfg->clk_phase | cfg->nss_mode | cfg->bit_order;
    chip_spi_write(spi, ChipSpiRegCfg1, cfg1);
    chip_spi_write(spi, ChipSpiRegCfg2, cfg2);
}
