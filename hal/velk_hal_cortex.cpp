#include <hal/velk_hal_clock.h>
#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_interrupt.h>

#include <chip/chip_cortex.h>

extern const ChipVector velk_hal_vector_table[CHIP_EXCEPTIONS];

void velk_hal_cortex_init_early(void) {
    chip_scb_set_vector_table(velk_hal_vector_table);
    chip_scb_enable_fpu();
    chip_debug_set_demcr(1, 1);
    chip_dwt_set_cycle_count(0);
    chip_dwt_enable_cycle_counter(true);
    chip_flash_set_prefetch(true);
    chip_icache_enable(true, true);
}

void velk_hal_cortex_system_reset(void) {
    chip_cpu_dsb();
    chip_scb_system_reset();
}

bool velk_hal_cortex_is_debugger_attached(void) {
    return (chip_debug_get_dhcsr() & CHIP_DHCSR_C_DEBUGEN) != 0;
}

uint32_t velk_hal_cpu_get_cycle_count(void) { return chip_dwt_get_cycle_count(); }

uint32_t velk_hal_cpu_get_cycles_per_us(void) { return velk_hal_clock_get_core_freq() / 1000000u; }

void velk_hal_debug_enable(void) {
    chip_dbgmcu_set_cr(chip_dbgmcu_get_cr() | CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY);
}

void velk_hal_debug_disable(void) {
    chip_dbgmcu_set_cr(chip_dbgmcu_get_cr() & ~(CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY));
}
