// Peripheral clock gating of the chip: the clock-enable and reset register pairs of
// the bus groups (AHB1, AHB2 group 1, AHB3, AHB2 group 2, APB1 group 1, APB1 group 2, APB2,
// APB3). After a chip reset every enable register and every reset register reads 0.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipRccBusAhb1 = 0,
    ChipRccBusAhb2Grp1,
    ChipRccBusAhb3,
    ChipRccBusAhb2Grp2,
    ChipRccBusApb1Grp1,
    ChipRccBusApb1Grp2,
    ChipRccBusApb2,
    ChipRccBusApb3,
    ChipRccBusGroupCount,
} ChipRccBusGroup;

typedef enum {
    ChipRccBusRegEnable = 0, // ...ENR: 1 = clock on
    ChipRccBusRegReset = 1, // ...RSTR: 1 = held in reset
} ChipRccBusReg;

uint32_t chip_rcc_bus_read(ChipRccBusGroup group, ChipRccBusReg reg);
void chip_rcc_bus_write(ChipRccBusGroup group, ChipRccBusReg reg, uint32_t value);

#ifdef __cplusplus
}
#endif
