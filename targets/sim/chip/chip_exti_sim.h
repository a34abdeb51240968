// The simulator's side of chip_exti: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// An edge selected in RTSR/FTSR sets the line's rising or falling pending flag (RPR/FPR) whether
// or not the line is masked, as on the chip: the mask (IMR) only gates the flags onto the
// interrupt line. So an edge that arrives while the line is masked is taken as soon as the line
// is unmasked, unless the flag was cleared first. Line n raises interrupt EXTI<n> (IRQ 11 + n)
// while (RPR | FPR) & IMR has bit n set; the pending flags are cleared by writing 1.
#pragma once

#include <port/chip/chip_exti.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Chip side --------------------------------------------------------------------------------
// The GPIO ports report every change of a pin's input level (`changed` pins of `port`, `idr` the
// port's input levels after the change).
void chip_exti_input_changed(ChipGpioPort port, uint32_t changed, uint32_t idr);

// ---- Host side --------------------------------------------------------------------------------
// Back to the reset state (tests).
void chip_exti_reset(void);

#ifdef __cplusplus
}
#endif
