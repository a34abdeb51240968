// The board's I2C bus 1 (I2C1 on PB8/PB9) and its one handle, the charger's.
#include <hal/velk_hal_i2c.h>

#include <port/chip/chip_i2c.h>
#include <core/check.h>
#include <core/critical.h>
#include <core/log.h>
#include <core/mutex.h>
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_gpio.h>

#define TAG "VelkHalI2c"

// Fast mode from the 160 MHz APB1 clock: prescaler 1, SCL low 138 and high 43 periods of 12.5 ns.
#define I2C1_TIMING 0x10F02A89u

// Exists only between the Init and Deinit events; Lock and Unlock depend on it.
static VelkMutex* velk_hal_i2c_bus_1_mutex = NULL;

// Handles the bus-wide side: the mutex and the peripheral clock. Pins and registers belong to the
// handle's callback.
static void velk_hal_i2c_bus_1_event(VelkHalI2cBus* bus, VelkHalI2cBusEvent event) {
    switch(event) {
    case VelkHalI2cBusEventInit:
        velk_hal_i2c_bus_1_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
        bus->current_handle = NULL;
        break;
    case VelkHalI2cBusEventDeinit:
        velk_mutex_free(velk_hal_i2c_bus_1_mutex);
        velk_hal_i2c_bus_1_mutex = NULL;
        break;
    case VelkHalI2cBusEventLock:
        // The wait has no limit, so any other result is an error and stops the system.
        velk_check(velk_mutex_acquire(velk_hal_i2c_bus_1_mutex, VelkWaitForever) == VelkStatusOk);
        break;
    case VelkHalI2cBusEventUnlock:
        velk_check(velk_mutex_release(velk_hal_i2c_bus_1_mutex) == VelkStatusOk);
        break;
    case VelkHalI2cBusEventActivate: {
        VELK_CRITICAL_ENTER();
        velk_hal_bus_enable(VelkHalBusI2C1);
        // I2C1_TIMING is worked out for the APB1 clock, so the peripheral must run from that
        // source.
        chip_i2c1_set_kernel_clock(ChipI2cKernelClockPclk1);
        VELK_CRITICAL_EXIT();
        break;
    }
    case VelkHalI2cBusEventDeactivate: velk_hal_bus_disable(VelkHalBusI2C1); break;
    }
}

static void velk_hal_i2c_bus_handle_1_event(VelkHalI2cBusHandle* handle, VelkHalI2cBusHandleEvent event) {
    (void)handle;
    // Activation sets the peripheral up from scratch on every acquire, so nothing depends on what
    // the previous use left in the registers.
    if(event == VelkHalI2cBusHandleEventActivate) {
        velk_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        velk_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1);
        // I2C mode, analog filter on, digital filter off, own address 0 (7-bit) with acknowledge.
        chip_i2c1_write(ChipI2cRegCr1, 0);
        // The timing register may only be changed while the peripheral is disabled, hence after
        // CR1 is zeroed and before PE is set.
        chip_i2c1_write(ChipI2cRegTimingr, I2C1_TIMING);
        // The own-address bits can only be changed while OA1EN is clear, so the register is zeroed
        // before it is enabled.
        chip_i2c1_write(ChipI2cRegOar1, 0);
        chip_i2c1_write(ChipI2cRegOar1, CHIP_I2C_OAR1_OA1EN);
        chip_i2c1_write(ChipI2cRegCr1, CHIP_I2C_CR1_PE);
        // This is just the idle state: the transfer engine rewrites the whole of CR2 for each
        // chunk.
        chip_i2c1_write(ChipI2cRegCr2, 0);
        // Automatic end mode, no second own address, no general call, clock stretching on.
        chip_i2c1_write(ChipI2cRegCr2, CHIP_I2C_CR2_AUTOEND);
        chip_i2c1_write(ChipI2cRegOar2, 0);
        uint32_t cr1 = chip_i2c1_read(ChipI2cRegCr1) & ~(CHIP_I2C_CR1_GCEN | CHIP_I2C_CR1_NOSTRETCH);
        chip_i2c1_write(ChipI2cRegCr1, cr1);
    } else {
        // The peripheral is switched off before it loses its pins. The latches are then set high,
        // so a later change to an output mode would not begin by pulling the lines low.
        chip_i2c1_write(ChipI2cRegCr1, 0);
        velk_hal_gpio_write(&gpio_i2c_sda, true);
        velk_hal_gpio_write(&gpio_i2c_scl, true);
        velk_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        velk_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

VelkHalI2cBus velk_hal_i2c_bus_1 = {1, NULL, velk_hal_i2c_bus_1_event};
VelkHalI2cBusHandle velk_hal_i2c_handle_1 = {&velk_hal_i2c_bus_1, velk_hal_i2c_bus_handle_1_event};

// Must run before the first acquire, which takes the mutex created here.
void velk_hal_i2c_init_early(void) {
    velk_hal_i2c_bus_1.callback(&velk_hal_i2c_bus_1, VelkHalI2cBusEventInit);
}

void velk_hal_i2c_deinit_early(void) {
    velk_hal_i2c_bus_1.callback(&velk_hal_i2c_bus_1, VelkHalI2cBusEventDeinit);
}

// Only logs; the hardware is configured on each acquire.
void velk_hal_i2c_init(void) {
    VELK_LOG_I(TAG, "Init OK");
}
