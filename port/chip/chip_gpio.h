// The GPIO ports A-J of the chip at register level: mode, output type, speed, pull,
// alternate function, input and output data, and the bit set/reset register. Pins leave reset in
// analog mode (no driver, no pull).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipGpioPortA = 0,
    ChipGpioPortB,
    ChipGpioPortC,
    ChipGpioPortD,
    ChipGpioPortE,
    ChipGpioPortF,
    ChipGpioPortG,
    ChipGpioPortH,
    ChipGpioPortI,
    ChipGpioPortJ,
    ChipGpioPortCount,
} ChipGpioPort;

typedef enum {
    ChipGpioRegModer = 0, // 2 bits per pin: 0 input, 1 output, 2 alternate function, 3 analog
    ChipGpioRegOtyper, // 1 bit per pin: 0 push-pull, 1 open-drain
    ChipGpioRegOspeedr, // 2 bits per pin
    ChipGpioRegPupdr, // 2 bits per pin: 0 none, 1 pull-up, 2 pull-down
    ChipGpioRegIdr, // read only
    ChipGpioRegOdr,
    ChipGpioRegBsrr, // write only: low half sets, high half clears (set wins)
    ChipGpioRegAfrl, // 4 bits per pin, pins 0-7
    ChipGpioRegAfrh, // 4 bits per pin, pins 8-15
} ChipGpioReg;

#define CHIP_GPIO_MODE_INPUT 0u
#define CHIP_GPIO_MODE_OUTPUT 1u
#define CHIP_GPIO_MODE_ALTERNATE 2u
#define CHIP_GPIO_MODE_ANALOG 3u
#define CHIP_GPIO_PULL_NONE 0u
#define CHIP_GPIO_PULL_UP 1u
#define CHIP_GPIO_PULL_DOWN 2u

uint32_t chip_gpio_read(ChipGpioPort port, ChipGpioReg reg);
void chip_gpio_write(ChipGpioPort port, ChipGpioReg reg, uint32_t value);

#ifdef __cplusplus
}
#endif
