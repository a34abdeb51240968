// The simulator's side of chip_sai: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// The block runs its frames from the SAI1 kernel clock (the clock controller's SAI1 mux): with the
// master-clock divider enabled the master clock is kernel / MCKDIV (MCKDIV 0 counts as 1) and a
// frame takes 256 master-clock periods. Clearing SAIEN takes effect at the end of the current frame:
// until then SAIEN reads back 1, and each such read lets the time of an APB read pass. The host can
// make the block refuse to stop (SAIEN stays 1), as a block whose clock died would.
#pragma once

#include <port/chip/chip_sai.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
// The frame rate block A runs at (or would run at once enabled), from the kernel clock and its
// divider; 0 without a kernel clock.
uint32_t chip_sai_frame_rate_hz(void);
// The block keeps SAIEN set whatever the firmware writes (it was left running and its clock died).
void chip_sai_inject_stuck(bool stuck);
// ACR1 reads made while the block was stopping.
uint32_t chip_sai_stopping_reads(void);
void chip_sai_reset(void);

#ifdef __cplusplus
}
#endif
