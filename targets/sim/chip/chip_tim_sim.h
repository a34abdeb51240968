// The simulator's side of chip_tim: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_tim.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Chip side --------------------------------------------------------------------------------
// Virtual nanoseconds from now to the `count`-th next update of the timer (its DMA requests);
// UINT64_MAX when it does not run.
uint64_t chip_tim_update_requests_ns(ChipTim tim, uint32_t count);

// ---- Host side --------------------------------------------------------------------------------
typedef struct {
    bool running; // counting (or armed on a running master's trigger)
    bool triggered; // started by its trigger input, one burst per trigger
    uint64_t start_ns; // time of count 0 of the first period (running only)
    uint64_t tick_ns_x1000; // one counter tick, in picoseconds
    uint32_t psc, arr, rcr, ccr[4];
    bool output[4]; // channel output enabled (and, on TIM8, the main output)
    uint32_t output_mode[4]; // OCxM
    bool one_pulse;
} ChipTimState;
ChipTimState chip_tim_state(ChipTim tim);
// Every timer back to its reset state.
void chip_tim_reset(void);

#ifdef __cplusplus
}
#endif
