#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_gpio.h>
#include <hal/velk_hal_power.h>

#include <core/check.h>
#include <core/critical.h>
#include <core/kernel.h>

typedef struct {
    uint32_t insomnia; // changed in critical sections only
} VelkHalPower;

static VelkHalPower velk_hal_power = {0};

void velk_hal_power_reset(void) { velk_hal_cortex_system_reset(); }

void velk_hal_power_insomnia_enter(void) {
    __VelkCriticalInfo critical = __velk_critical_enter();
    velk_check(velk_hal_power.insomnia < UINT32_MAX);
    velk_hal_power.insomnia++;
    __velk_critical_exit(critical);
}

void velk_hal_power_insomnia_exit(void) {
    __VelkCriticalInfo critical = __velk_critical_enter();
    velk_check(velk_hal_power.insomnia > 0);
    velk_hal_power.insomnia--;
    __velk_critical_exit(critical);
}

bool velk_hal_power_sleep_available(void) { return velk_hal_power.insomnia == 0; }

// Both lines high as push-pull outputs, boot select low for the boot loader, a 20 ms reset pulse,
// 150 ms more for the co-processor to sample the boot select, then both lines left to it.
void velk_hal_power_reset_917(bool to_dfu) {
    velk_hal_gpio_write(&gpio_917_rst, true);
    velk_hal_gpio_write(&gpio_917_swo, true);
    velk_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    velk_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    if(to_dfu) velk_hal_gpio_write(&gpio_917_swo, false);
    velk_hal_gpio_write(&gpio_917_rst, false);
    velk_delay_ms(20);
    velk_hal_gpio_write(&gpio_917_rst, true);
    if(to_dfu) velk_delay_ms(150);
    velk_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
    velk_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
}
