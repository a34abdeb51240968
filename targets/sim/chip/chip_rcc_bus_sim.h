// The simulator's side of chip_rcc_bus: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Host side: peripheral stand-ins ask whether their clock runs, and tests read the registers.
#pragma once

#include <port/chip/chip_rcc_bus.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
// True when every bit of `mask` has its clock on and is out of reset.
bool chip_rcc_bus_is_running(ChipRccBusGroup group, uint32_t mask);
// Every register back to 0.
void chip_rcc_bus_reset(void);

#ifdef __cplusplus
}
#endif
