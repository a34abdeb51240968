// The simulated random-number generator.
#include <chip/chip_rcc_sim.h>
#include <chip/chip_rng_sim.h>

#include <kernel/kernel_sim.h>

namespace {

// Simulates a random-number generator whose values become ready after a delay in virtual time.
// Status polls apply injected faults and wait for the next value; data reads either deliver it,
// drain words spoiled by a seed error, or count as early. All of it shares one global state, and
// the sequence depends only on the seed and the number of values taken. Recovery from a seed error
// needs SEIS cleared first and the spoiled words read afterwards.
struct Rng {
    uint32_t cr = 0;
    bool clock_error = false, seed_error = false; // CECS/CEIS, SECS/SEIS
    bool ceis = false, seis = false;
    bool pending_seed_error = false, pending_clock_error = false;
    uint32_t spoiled = 0; // words still to be read out after a seed error
    uint64_t ready_at = 0;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    ChipRngCounters counters{};
};

Rng g_rng;

bool clocked() { return chip_rcc_get_rng_clock() == ChipRccRngClockHsi48 && chip_rcc_hsi48_is_ready(); }
bool running() { return (g_rng.cr & CHIP_RNG_CR_RNGEN) && clocked(); }

// splitmix64: a small deterministic source for the values.
uint32_t next_value() {
    uint64_t z = (g_rng.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // The upper mixing result is shifted so that bits 16 to 47 form the returned word.
    return uint32_t((z ^ (z >> 31)) >> 16);
}

// Reached only from a status poll with the generator running, so an injected fault stays pending
// until then.
void apply_pending_faults() {
    if(g_rng.pending_clock_error) {
        g_rng.pending_clock_error = false;
        // With CED set the clock error goes unreported, but the injected fault is still used up.
        g_rng.clock_error = g_rng.ceis = !(g_rng.cr & CHIP_RNG_CR_CED);
    }
    if(g_rng.pending_seed_error) {
        g_rng.pending_seed_error = false;
        g_rng.seed_error = g_rng.seis = true;
        g_rng.spoiled = CHIP_RNG_SEED_ERROR_DISCARD;
    }
}

// A seed error blocks values no matter how much time has passed.
bool value_ready() { return running() && !g_rng.seed_error && kern_time_ns() >= g_rng.ready_at; }

uint32_t status() {
    if(running()) apply_pending_faults();
    // A poll that finds no value lets the generator's time pass.
    if(running() && !g_rng.seed_error && kern_time_ns() < g_rng.ready_at) kern_busy_wait_ns(g_rng.ready_at - kern_time_ns());
    uint32_t sr = 0;
    if(value_ready()) sr |= CHIP_RNG_SR_DRDY;
    if(g_rng.clock_error) sr |= CHIP_RNG_SR_CECS;
    if(g_rng.seed_error) sr |= CHIP_RNG_SR_SECS;
    if(g_rng.ceis) sr |= CHIP_RNG_SR_CEIS;
    if(g_rng.seis) sr |= CHIP_RNG_SR_SEIS;
    return sr;
}

uint32_t read_data() {
    // Words count as discarded only once SEIS is cleared; reads before that fall through and count
    // as early.
    if(g_rng.seed_error && !g_rng.seis && g_rng.spoiled) {
        // The pipeline is read out; once it is empty the generator reseeds.
        g_rng.counters.discarded++;
        if(--g_rng.spoiled == 0) {
            g_rng.seed_error = false;
            // The delay restarts when the last spoiled word leaves, so fresh data is not ready at
            // once.
            g_rng.ready_at = kern_time_ns() + CHIP_RNG_READY_NS;
        }
        return 0;
    }
    if(!value_ready()) {
        g_rng.counters.early_reads++;
        return 0;
    }
    g_rng.counters.values++;
    // The next value's delay runs from this read, so a second read straight after it returns 0.
    g_rng.ready_at = kern_time_ns() + CHIP_RNG_READY_NS;
    return next_value();
}

} // namespace

extern "C" {

uint32_t chip_rng_read(ChipRngReg reg) {
    switch(reg) {
    case ChipRngRegCr: return g_rng.cr;
    case ChipRngRegSr: return status();
    case ChipRngRegDr: return read_data();
    }
    return 0;
}

void chip_rng_write(ChipRngReg reg, uint32_t value) {
    if(reg == ChipRngRegCr) {
        bool was_on = g_rng.cr & CHIP_RNG_CR_RNGEN;
        g_rng.cr = value & (CHIP_RNG_CR_RNGEN | CHIP_RNG_CR_CED);
        // Only the change from off to on starts the delay; rewriting CR with RNGEN already set
        // does not postpone a value.
        if(!was_on && (g_rng.cr & CHIP_RNG_CR_RNGEN)) g_rng.ready_at = kern_time_ns() + CHIP_RNG_READY_NS;
    } else if(reg == ChipRngRegSr) {
        // Flags clear when written as 0, and a 1 leaves them alone. Clearing CEIS ends the clock
        // error too, whereas clearing SEIS leaves SECS set until the spoiled words are drained.
        if(!(value & CHIP_RNG_SR_CEIS)) g_rng.ceis = false, g_rng.clock_error = false;
        if(!(value & CHIP_RNG_SR_SEIS)) g_rng.seis = false;
    }
}

// The odd multiplier keeps different seeds apart, and the added one turns seed 0 into state 1.
void chip_rng_seed(uint64_t seed) { g_rng.state = seed * 0x2545F4914F6CDD1Dull + 1; }
void chip_rng_inject_seed_error(void) { g_rng.pending_seed_error = true; }
void chip_rng_inject_clock_error(void) { g_rng.pending_clock_error = true; }
ChipRngCounters chip_rng_counters(void) { return g_rng.counters; }
// Also restores the default state value, so a host seed has to be set again afterwards.
void chip_rng_reset(void) { g_rng = Rng{}; }

} // extern "C"
