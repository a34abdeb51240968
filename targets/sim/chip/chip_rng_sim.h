// The simulator's side of chip_rng: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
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
