// The external-interrupt controller of the chip: 16 configurable lines, line n fed by
// pin n of the port its EXTICR field selects.
#pragma once

#include <port/chip/chip_gpio.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_EXTI_LINES 16u
#define CHIP_EXTI0_IRQN 11u

typedef enum {
    ChipExtiRegRtsr = 0, // rising trigger selection, bit per line
    ChipExtiRegFtsr, // falling trigger selection
    ChipExtiRegSwier, // write 1: software trigger (sets the rising pending flag)
    ChipExtiRegRpr, // rising pending, write 1 to clear
    ChipExtiRegFpr, // falling pending, write 1 to clear
    ChipExtiRegImr, // interrupt mask: 1 = unmasked
    ChipExtiRegEmr, // event mask: 1 = unmasked
    ChipExtiRegExticr1, // lines 0-3, 8 bits each: port index (A = 0 ... J = 9)
    ChipExtiRegExticr2, // lines 4-7
    ChipExtiRegExticr3, // lines 8-11
    ChipExtiRegExticr4, // lines 12-15
} ChipExtiReg;

uint32_t chip_exti_read(ChipExtiReg reg);
void chip_exti_write(ChipExtiReg reg, uint32_t value);

#ifdef __cplusplus
}
#endif
