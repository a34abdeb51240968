// The front display's power switch (gpio_front_display_power_en): an open-drain line that the
// firmware releases to power the panel and that reads back the switch's state, with an
// interrupt on both edges. High means the panel has power; the switch pulls it low on a fault.
#pragma once

#include <hal/velk_hal_gpio.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both edges armed on external line 12 (port B), pull-up, then an open-drain output with the
// edge detection still armed. The line stays masked until enabled.
void velk_hal_display_power_pin_init(void);
bool velk_hal_display_power_pin_read(void);
void velk_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx);
void velk_hal_display_power_pin_interrupt_enable(void);
void velk_hal_display_power_pin_interrupt_disable(void);
// Releases the line (the pull-up raises it) / drives it low.
void velk_hal_display_power_enable(void);
void velk_hal_display_power_disable(void);

#ifdef __cplusplus
}
#endif
