// The random-number generator of the chip at register level.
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
