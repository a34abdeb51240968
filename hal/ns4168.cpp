/*
 * Allocates the amplifier's handle, which borrows the caller's pin descriptor, and puts the
 * amplifier in shutdown.
 */
#include <hal/ns4168.h>

#include <core/check.h>
#include <core/memmgr.h>

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
    velk_check(gpio_pin);
    NS4168* ns4168 = (NS4168*)velk_malloc(sizeof(NS4168));
    ns4168->gpio_pin = gpio_pin;
    return ns4168;
}

void ns4168_init(NS4168* ns4168) {
    velk_check(ns4168);
    // Written before the pin becomes an output, so that it starts out driving low.
    velk_hal_gpio_write(ns4168->gpio_pin, false);
    velk_hal_gpio_init_simple(ns4168->gpio_pin, GpioModeOutputPushPull);
}
