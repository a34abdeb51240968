// The simulator's side of chip_i2c: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

ChipI2cKernelClock chip_i2c1_get_kernel_clock(void);

// ---- Host side --------------------------------------------------------------------------------
// Attaches (or with a null target detaches) the target at a 7-bit address.
void chip_i2c1_attach(uint8_t address7, const ChipI2cTarget* target);
typedef struct {
    uint64_t transactions; // start conditions
    uint64_t bytes; // data bytes moved
    uint64_t nacks;
    uint64_t busy_ns; // time SCL was running
} ChipI2cCounters;
ChipI2cCounters chip_i2c1_counters(void);
// The SCL period the current configuration gives, in ns (0 while not configured).
uint64_t chip_i2c1_scl_period_ns(void);
// Controller back to its reset state; targets stay attached.
void chip_i2c1_reset(void);

#ifdef __cplusplus
}
#endif
