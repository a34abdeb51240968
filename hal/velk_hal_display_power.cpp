/*
 * Uses one pin both as an open-drain output that switches display power and as an edge interrupt
 * source. Enabling releases the line to its pull-up and disabling pulls it low, while callbacks
 * can watch the line's edges. The pin must be initialised before the other functions are used.
 */
#include <hal/velk_hal_display_power.h>

#include <core/critical.h>
#include <port/chip/chip_gpio.h>

static void display_power_pin_make_open_drain(const GpioPin* pin) {
    // Output type first, then the mode, without going through the pin configuration (which would
    // disarm the line that is to stay armed).
    __VelkCriticalInfo critical = __velk_critical_enter();
    // The port registers are shared with other pins, so each read-modify-write stays inside the
    // critical section. The mode field is two bits wide: for n = 5 the mask 3 << 10 clears bits 10
    // and 11.
    uint32_t n = velk_hal_gpio_get_pin_num(pin);
    ChipGpioPort port = (ChipGpioPort)pin->port;
    // Setting open drain while the pin is still an input keeps it from ever driving the line high
    // here.
    chip_gpio_write(port, ChipGpioRegOtyper, chip_gpio_read(port, ChipGpioRegOtyper) | (1u << n));
    uint32_t moder = chip_gpio_read(port, ChipGpioRegModer) & ~(3u << (2 * n));
    chip_gpio_write(port, ChipGpioRegModer, moder | (CHIP_GPIO_MODE_OUTPUT << (2 * n)));
    __velk_critical_exit(critical);
}

void velk_hal_display_power_pin_init(void) {
    // This call arms both edges and the pull-up, so it has to precede the change to output.
    velk_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    display_power_pin_make_open_drain(&gpio_front_display_power_en);
}

bool velk_hal_display_power_pin_read(void) { return velk_hal_gpio_read(&gpio_front_display_power_en); }

void velk_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx) {
    velk_hal_gpio_add_int_callback(&gpio_front_display_power_en, cb, ctx);
}

void velk_hal_display_power_pin_interrupt_enable(void) {
    velk_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void velk_hal_display_power_pin_interrupt_disable(void) {
    velk_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void velk_hal_display_power_enable(void) { velk_hal_gpio_write(&gpio_front_display_power_en, true); }

void velk_hal_display_power_disable(void) { velk_hal_gpio_write(&gpio_front_display_power_en, false); }
