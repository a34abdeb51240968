// The simulator's side of flash_ctrl: what the board models, the simulator and the tests use beyond
// the chip interface (attaching models, fault knobs, counters, reset).
//
// Durations (ChipFlashTiming defaults, typical figures): page erase 1.5 ms, quad-word 118 us,
// burst of 8 quad-words 338 us, option-byte programming 10 ms, in virtual time. A status read that
// finds BSY set lets up to 50 us of virtual time pass (kern_busy_wait_ns), so that polling loops
// make progress. OBL_LAUNCH reloads the option bytes without resetting the chip; the reload is
// counted.
#pragma once

#include <port/chip/flash_ctrl.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Host side --------------------------------------------------------------------------------
typedef struct {
    uint64_t page_erase_ns;
    uint64_t quad_word_ns;
    uint64_t burst_ns;
    uint64_t option_ns;
} ChipFlashTiming;
typedef struct {
    // Programming operation (quad-word or burst, counted from 1 after attach) that fails with
    // PROGERR and writes nothing; 0: none.
    uint64_t program_error_at;
    // Programming operation after which bit 0 of its first byte reads flipped; 0: none.
    uint64_t bit_flip_at;
    // Erase or programming never ends (BSY stays set): the firmware's deadlines expire.
    bool busy_stuck;
} ChipFlashFaults;
typedef struct {
    uint64_t pages_erased;
    uint64_t quad_words_programmed; // a burst counts eight
    uint64_t bursts_programmed;
    uint64_t page_erase_ns; // total time spent erasing
    uint64_t quad_word_program_ns; // total time spent programming
    uint64_t busy_ns; // total time BSY was set (erase, programming, option bytes)
    uint64_t icache_invalidations;
    uint64_t option_reloads;
    uint64_t key_faults; // wrong key sequences
} ChipFlashStats;
// Flash contents: `size` bytes (a multiple of two pages; two banks of size / 2). The storage
// stays the caller's. Also resets the controller, the faults and the counters.
void chip_flash_attach(uint8_t* storage, size_t size);
size_t chip_flash_size(void);
void chip_flash_set_timing(const ChipFlashTiming* timing);
ChipFlashTiming chip_flash_default_timing(void);
void chip_flash_set_faults(const ChipFlashFaults* faults);
ChipFlashStats chip_flash_stats(void);
// The option bytes as loaded at reset (OPTR reads them).
void chip_flash_set_option_bytes(uint32_t optr);
uint32_t chip_flash_option_bytes(void);
// The controller back to its reset state (locked, no operation, no error); contents stay.
void chip_flash_reset(void);

#ifdef __cplusplus
}
#endif
