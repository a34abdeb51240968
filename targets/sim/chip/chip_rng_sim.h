// The simulator's side of chip_rng: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
#pragma once

#include <port/chip/chip_rng.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
void chip_rng_seed(uint64_t seed);
// The next enabled period gets a seed error (or a clock error) before its first value.
void chip_rng_inject_seed_error(void);
void chip_rng_inject_clock_error(void);
typedef struct {
    uint32_t values; // fresh values read
    uint32_t discarded; // reads of a spoiled pipeline after a seed error
    uint32_t early_reads; // reads of DR with no value ready
} ChipRngCounters;
ChipRngCounters chip_rng_counters(void);
void chip_rng_reset(void);

#ifdef __cplusplus
}
#endif
