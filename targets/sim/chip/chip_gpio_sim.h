// The simulator's side of chip_gpio: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Host side: the level a pin puts on its board line (driven low or high, pulled, or floating)
// and a listener per pin that the board's wiring uses to follow it.
#pragma once

#include <port/chip/chip_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
typedef enum {
    ChipGpioLevelLow = 0,
    ChipGpioLevelHigh = 1,
    ChipGpioLevelFloating = 2, // nothing drives the line and no pull is on
} ChipGpioLevel;
// What the pin (0-15) puts on its line now. A pin in alternate-function mode belongs to its
// peripheral and counts as floating here.
ChipGpioLevel chip_gpio_line_level(ChipGpioPort port, uint32_t pin);
// Called (in the calling context of the register write) whenever the pin's line level changes.
typedef void (*ChipGpioLineListener)(void* context, ChipGpioLevel level);
void chip_gpio_set_line_listener(ChipGpioPort port, uint32_t pin, ChipGpioLineListener listener, void* context);
// What the board drives onto a pin from outside, seen in IDR while the pin is an input; Floating
// leaves the pin to its own pull (a floating input without pull reads 0).
void chip_gpio_set_external_level(ChipGpioPort port, uint32_t pin, ChipGpioLevel level);
// Every port back to its reset state; listeners stay.
void chip_gpio_reset(void);

#ifdef __cplusplus
}
#endif
