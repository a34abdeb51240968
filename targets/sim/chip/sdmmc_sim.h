// The simulator's side of sdmmc: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Commands run to completion inside the command functions; they take the virtual time of their
// bits on the CMD line and the card's latency. Data phases run in virtual time: each block ends
// after its modelled time on the data lines, and the flags (and the interrupt, when enabled) follow
// then. The card behind the controller is the board's SD card model.
#pragma once

#include <port/chip/sdmmc.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Clock, host configuration, power ---------------------------------------------------------
uint32_t SDMMC_GetKernelClockHz(void);
void SDMMC_PowerState_OFF(void);

// ---- Flags and interrupts ---------------------------------------------------------------------
uint32_t SDMMC_GetIt(void);

// ---- Data path ---------------------------------------------------------------------------------
size_t SDMMC_GetFifoCount(void); // bytes waiting

// ---- Commands (return an SdmmcError mask) ------------------------------------------------------
uint32_t SDMMC_GetCommandResponse(void); // index of the command the last response answered

// ---- Host side (simulator and tests) -----------------------------------------------------------
struct SdCard;
// The card in the slot (NULL: empty slot). Registers the interrupt line's level with the chip.
void sdmmc_sim_attach_card(struct SdCard* card);
struct SdCard* sdmmc_sim_card(void);
uint32_t sdmmc_sim_card_clock_hz(void); // as configured (0 while the host is off)
uint64_t sdmmc_sim_commands(void); // commands sent by the controller
// Controller back to its reset state (the card stays attached).
void sdmmc_sim_reset(void);

#ifdef __cplusplus
}
#endif
