// The audio amplifier: one enable line, low keeps it shut down.
#pragma once

#include <hal/velk_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const GpioPin* gpio_pin; // the amplifier's enable line
} NS4168;

// On the heap, never freed.
NS4168* ns4168_alloc(const GpioPin* gpio_pin);
// Enable line low, then a push-pull output: the amplifier is shut down.
void ns4168_init(NS4168* ns4168);

#ifdef __cplusplus
}
#endif
