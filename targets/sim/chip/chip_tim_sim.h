// The simulator's side of chip_tim: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// A running timer costs no simulator events of its own: its counter, update and compare times
// are worked out from the time it was enabled. Events are scheduled only for what the firmware
// asks to see: a compare or update interrupt that is enabled (one event per match while it stays
// enabled) and the update requests of a DMA channel (which the GPDMA paces by them). Status flags
// (SR) are set by every match, enabled or not, and cleared by writing 0 (rc_w0).
//
// Trigger mode (SMCR SMS = 6): the timer starts (CEN set) on its trigger input, here the TRGO of
// another timer (ITR source = the master's update when its CR2 MMS = 2). With one-pulse mode
// (OPM) and the repetition counter, each trigger produces RCR + 1 periods and stops: a burst.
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
