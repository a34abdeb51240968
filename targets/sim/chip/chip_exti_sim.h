// The simulator's side of chip_exti: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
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
