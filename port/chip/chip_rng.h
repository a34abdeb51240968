// The random-number generator of the chip at register level.
//
// With RNGEN set and its kernel clock running (HSI48 selected and ready), a new 32-bit value is
// ready CHIP_RNG_READY_NS after enabling and after each read of DR; values come from a
// deterministic generator seeded by the host (--seed), so runs repeat. A read of DR while no
// value is ready returns 0 and counts as an early read.
//
// Faults behave as the hardware's: a clock error sets CECS and CEIS and lets values through; a
// seed error sets SECS and SEIS, clears DRDY and spoils the pipeline: the firmware must clear
// SEIS and read (and discard) 12 words before fresh values come again, which DRDY then shows.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipRngRegCr = 0,
    ChipRngRegSr, // CEIS and SEIS are cleared by writing 0
    ChipRngRegDr, // read only
} ChipRngReg;

#define CHIP_RNG_CR_RNGEN (1u << 2)
#define CHIP_RNG_CR_CED (1u << 5) // clock-error detection disabled
#define CHIP_RNG_SR_DRDY (1u << 0)
#define CHIP_RNG_SR_CECS (1u << 1)
#define CHIP_RNG_SR_SECS (1u << 2)
#define CHIP_RNG_SR_CEIS (1u << 5)
#define CHIP_RNG_SR_SEIS (1u << 6)
#define CHIP_RNG_READY_NS 2000u
#define CHIP_RNG_SEED_ERROR_DISCARD 12u

uint32_t chip_rng_read(ChipRngReg reg);
void chip_rng_write(ChipRngReg reg, uint32_t value);

#ifdef __cplusplus
}
#endif
