/*
 * Sets up the processor core at boot, supplies the cycle counter that hardware deadlines are
 * measured with, and handles reset, debug settings and the jump to another image. The early
 * initialisation must run before anything times itself on the counter.
 */
#include <hal/velk_hal_clock.h>
#include <hal/velk_hal_cortex.h>
#include <hal/velk_hal_interrupt.h>

#include <port/chip/chip_cortex.h>
#include <port/chip/chip_rcc.h>
#include <core/check.h>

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
    // Lets outstanding memory writes finish before the reset is requested.
    chip_cpu_dsb();
    chip_scb_system_reset();
}

bool velk_hal_cortex_is_debugger_attached(void) {
    return (chip_debug_get_dhcsr() & CHIP_DHCSR_C_DEBUGEN) != 0;
}

uint32_t velk_hal_cpu_get_cycle_count(void) { return chip_dwt_get_cycle_count(); }

// Gives 4 on the reset clock and 160 after velk_hal_clock_init. A deadline fixes its limit when it
// starts, so one carried across that switch would run out 40 times too soon.
uint32_t velk_hal_cpu_get_cycles_per_us(void) { return velk_hal_clock_get_core_freq() / 1000000u; }

void velk_hal_debug_enable(void) {
    chip_dbgmcu_set_cr(chip_dbgmcu_get_cr() | CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY);
}

void velk_hal_debug_disable(void) {
    chip_dbgmcu_set_cr(chip_dbgmcu_get_cr() & ~(CHIP_DBGMCU_CR_DBG_STOP | CHIP_DBGMCU_CR_DBG_STANDBY));
}

uint32_t velk_hal_cortex_resolve_jump_address(VelkHalCortexJumpType type) {
    switch(type) {
    case VelkHalCortexJumpDFU: return VELK_HAL_CORTEX_JUMP_DFU_ADDRESS;
    case VelkHalCortexJumpSRAM: return VELK_HAL_CORTEX_JUMP_SRAM_ADDRESS;
    case VelkHalCortexJumpFlash: return VELK_HAL_CORTEX_JUMP_FLASH_ADDRESS;
    }
    velk_crash("Invalid parameter");
}

void velk_hal_cortex_jump(VelkHalCortexJumpType type) {
    uint32_t address = velk_hal_cortex_resolve_jump_address(type);
    // Masked first, so that no handler runs while the tick, the interrupt lines and the vector
    // table are being changed.
    chip_cpu_disable_irq();
    chip_systick_config(0, false, false);
    for(uint32_t irqn = 0; irqn < CHIP_IRQ_LINES; irqn++) {
        chip_nvic_disable_irq(irqn);
        // Disabling a line does not drop a request already pending, which would otherwise fire
        // once the next image enables that line.
        chip_nvic_clear_pending(irqn);
    }
    chip_pwr_set_backup_write_access(false);
    chip_icache_invalidate();
    chip_icache_enable(false, false);
    chip_scb_set_vector_table_address(address);
    // The barriers make the new vector table address take effect before the next image's first
    // instruction.
    chip_cpu_dsb();
    chip_cpu_isb();
    chip_cpu_start_image(address);
    velk_crash("Jump failed");
}
