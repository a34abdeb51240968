// The simulator's side of chip_i2c: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Bus timing follows TIMINGR and the kernel clock: one SCL period is
// (PRESC + 1) x (SCLL + 1 + SCLH + 1) kernel clocks; a byte with its acknowledge takes 9 periods,
// a start or stop condition one. A status read that finds the controller shifting lets virtual
// time pass to the end of that step (a busy wait), so a polling driver sees the bus rate.
//
// The board attaches devices by 7-bit address. A target that does not acknowledge its address
// or a byte makes the controller set NACKF and send a stop by itself (STOPF without TC/TCR).
// A target that holds SCL low keeps the bus busy for ever: nothing completes.
#pragma once

#include <port/chip/chip_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

// A target on the bus. Each callback returns whether the target acknowledges; `read` gives the
// next byte. `holds_bus` true stretches the clock for ever.
typedef struct {
    bool (*start)(void* context, bool read); // addressed after a (repeated) start
    bool (*write)(void* context, uint8_t byte);
    uint8_t (*read)(void* context);
    void (*stop)(void* context);
    bool (*holds_bus)(void* context);
    void* context;
} ChipI2cTarget;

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
