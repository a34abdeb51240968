/*
 * Hands out hardware random numbers one at a time, with the generator running only while a value
 * is read. Init starts the clock, enables the bus and creates the mutex before it draws the value
 * that seeds the C library's generator; a request made before the mutex exists stops at the check.
 */
#include <hal/velk_hal_bus.h>
#include <hal/velk_hal_random.h>

#include <port/chip/chip_rcc.h>
#include <port/chip/chip_rng.h>
#include <core/check.h>
#include <core/mutex.h>

#include <stdlib.h>

#define RANDOM_SEED_ERROR_DISCARD 12u

static VelkMutex* random_mutex = NULL;

static uint32_t random_read_value(void) {
    for(;;) {
        uint32_t sr = chip_rng_read(ChipRngRegSr);
        // A clock error alone does not reject a value: a word marked ready in the same status read
        // is still returned.
        if(sr & CHIP_RNG_SR_CEIS) chip_rng_write(ChipRngRegSr, sr & ~CHIP_RNG_SR_CEIS);
        if(sr & CHIP_RNG_SR_SEIS) {
            // The values in the pipeline came from a bad seed: read them out and wait again.
            chip_rng_write(ChipRngRegSr, sr & ~(CHIP_RNG_SR_SEIS | CHIP_RNG_SR_CEIS));
            for(uint32_t i = 0; i < RANDOM_SEED_ERROR_DISCARD; i++) (void)chip_rng_read(ChipRngRegDr);
            continue;
        }
        // A ready word is taken only while no seed error is current; otherwise the status is
        // polled again.
        if((sr & CHIP_RNG_SR_DRDY) && !(sr & CHIP_RNG_SR_SECS)) return chip_rng_read(ChipRngRegDr);
    }
}

void velk_hal_random_init(void) {
    chip_rcc_hsi48_enable(true);
    while(!chip_rcc_hsi48_is_ready()) {
    }
    chip_rcc_set_rng_clock(ChipRccRngClockHsi48);
    velk_hal_bus_enable(VelkHalBusRNG);
    random_mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    srand(velk_hal_random_get());
}

uint32_t velk_hal_random_get(void) {
    velk_check(random_mutex);
    velk_check(velk_mutex_acquire(random_mutex, VelkWaitForever) == VelkStatusOk);
    chip_rng_write(ChipRngRegCr, chip_rng_read(ChipRngRegCr) | CHIP_RNG_CR_RNGEN);
    uint32_t value = random_read_value();
    chip_rng_write(ChipRngRegCr, chip_rng_read(ChipRngRegCr) & ~CHIP_RNG_CR_RNGEN);
    velk_check(velk_mutex_release(random_mutex) == VelkStatusOk);
    return value;
}
