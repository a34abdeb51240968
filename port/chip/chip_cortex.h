// The Cortex-M33 core of the chip: interrupt controller, system control block, debug
// registers, cycle counter, memory protection unit, instruction cache.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIP_EXCEPTIONS 148u
#define CHIP_IRQ_LINES 132u
#define CHIP_EXCEPTION_NMI 2u
#define CHIP_EXCEPTION_HARDFAULT 3u
#define CHIP_EXCEPTION_MEMMANAGE 4u
#define CHIP_EXCEPTION_BUSFAULT 5u
#define CHIP_EXCEPTION_USAGEFAULT 6u
#define CHIP_EXCEPTION_DEBUGMON 12u
#define CHIP_EXCEPTION_PENDSV 14u
#define CHIP_EXCEPTION_SYSTICK 15u

// Exit code of the process when the firmware requests a system reset and no board reset handler
// is set.
#define CHIP_EXIT_RESET 64
// Exit code of the process when the firmware starts another image and no board jump handler is set.
#define CHIP_EXIT_JUMP 65

typedef void (*ChipVector)(void);

// ---- CPU --------------------------------------------------------------------------------------
void chip_cpu_disable_irq(void); // the global interrupt mask
void chip_cpu_enable_irq(void);
void chip_cpu_wait_for_interrupt(void); // with interrupts masked the system is halted
void chip_cpu_breakpoint(void); // stops in the debugger when one is attached; nothing otherwise
// IPSR: the active exception number, 0 in thread mode.
uint32_t chip_cpu_get_ipsr(void);
void chip_cpu_dmb(void);
void chip_cpu_dsb(void);
void chip_cpu_isb(void);
// Loads the main stack pointer from the first word at `vector_table` and branches to the reset
// handler its second word gives. It returns only when the jump failed.
void chip_cpu_start_image(uint32_t vector_table);

// ---- NVIC -------------------------------------------------------------------------------------
void chip_nvic_enable_irq(uint32_t irqn);
void chip_nvic_disable_irq(uint32_t irqn);
bool chip_nvic_is_enabled(uint32_t irqn);
void chip_nvic_set_pending(uint32_t irqn);
void chip_nvic_clear_pending(uint32_t irqn);
bool chip_nvic_is_pending(uint32_t irqn);
// 4 priority bits, 0 most urgent.
void chip_nvic_set_priority(uint32_t irqn, uint8_t priority);
uint8_t chip_nvic_get_priority(uint32_t irqn);

// ---- SCB --------------------------------------------------------------------------------------
// The vector table (CHIP_EXCEPTIONS entries, index = exception number); also registers the
// chip's dispatcher with the kernel.
void chip_scb_set_vector_table(const ChipVector* table);
const ChipVector* chip_scb_get_vector_table(void);
// VTOR written with the device address of another image's vector table (before a jump).
void chip_scb_set_vector_table_address(uint32_t address);
uint32_t chip_scb_get_vector_table_address(void);
// System exception priority (exceptions 4-15).
void chip_scb_set_priority(uint32_t exception, uint8_t priority);
uint8_t chip_scb_get_priority(uint32_t exception);
// SHCSR: separate MemManage, BusFault and UsageFault exceptions (else they escalate to HardFault).
#define CHIP_SCB_SHCSR_MEMFAULTENA (1u << 16)
#define CHIP_SCB_SHCSR_BUSFAULTENA (1u << 17)
#define CHIP_SCB_SHCSR_USGFAULTENA (1u << 18)
void chip_scb_set_shcsr(uint32_t value);
uint32_t chip_scb_get_shcsr(void);
// Configurable fault status (CFSR: MMFSR bits 0-7, BFSR 8-15, UFSR 16-31) and fault addresses.
#define CHIP_SCB_CFSR_IACCVIOL (1u << 0)
#define CHIP_SCB_CFSR_DACCVIOL (1u << 1)
#define CHIP_SCB_CFSR_MUNSTKERR (1u << 3)
#define CHIP_SCB_CFSR_MSTKERR (1u << 4)
#define CHIP_SCB_CFSR_MLSPERR (1u << 5)
#define CHIP_SCB_CFSR_MMARVALID (1u << 7)
#define CHIP_SCB_CFSR_IBUSERR (1u << 8)
#define CHIP_SCB_CFSR_PRECISERR (1u << 9)
#define CHIP_SCB_CFSR_IMPRECISERR (1u << 10)
#define CHIP_SCB_CFSR_UNSTKERR (1u << 11)
#define CHIP_SCB_CFSR_STKERR (1u << 12)
#define CHIP_SCB_CFSR_LSPERR (1u << 13)
#define CHIP_SCB_CFSR_BFARVALID (1u << 15)
#define CHIP_SCB_CFSR_UNDEFINSTR (1u << 16)
#define CHIP_SCB_CFSR_INVSTATE (1u << 17)
#define CHIP_SCB_CFSR_INVPC (1u << 18)
#define CHIP_SCB_CFSR_NOCP (1u << 19)
#define CHIP_SCB_CFSR_STKOF (1u << 20)
#define CHIP_SCB_CFSR_UNALIGNED (1u << 24)
#define CHIP_SCB_CFSR_DIVBYZERO (1u << 25)
uint32_t chip_scb_get_cfsr(void);
void chip_scb_clear_cfsr(uint32_t bits); // write-one-to-clear
uint32_t chip_scb_get_mmfar(void);
uint32_t chip_scb_get_bfar(void);
// AIRCR.SYSRESETREQ: the USART transmitters are drained to their sinks, then the board's reset
// handler runs (default: kern_exit(CHIP_EXIT_RESET)).
void chip_scb_system_reset(void) __attribute__((noreturn));
// FPCCR/CPACR: full access to the floating-point unit.
void chip_scb_enable_fpu(void);

// ---- Debug ------------------------------------------------------------------------------------
#define CHIP_DHCSR_C_DEBUGEN (1u << 0)
uint32_t chip_debug_get_dhcsr(void);
// DEMCR.TRCENA and MON_EN.
void chip_debug_set_demcr(uint32_t trcena, uint32_t mon_en);
uint32_t chip_debug_get_demcr(void);
// DBGMCU_CR: debug in stop (bit 1) and standby (bit 2).
#define CHIP_DBGMCU_CR_DBG_STOP (1u << 1)
#define CHIP_DBGMCU_CR_DBG_STANDBY (1u << 2)
void chip_dbgmcu_set_cr(uint32_t value);
uint32_t chip_dbgmcu_get_cr(void);

// ---- DWT cycle counter ------------------------------------------------------------------------
// Counts at the core clock (160 MHz after the clock tree is set up, like the kernel port's
// counter); a repeated read is a busy wait of 1 us, as with kern_cycle_counter.
void chip_dwt_enable_cycle_counter(bool enabled);
void chip_dwt_set_cycle_count(uint32_t value);
uint32_t chip_dwt_get_cycle_count(void); // 0 while disabled

// ---- SysTick ----------------------------------------------------------------------------------
// The kernel port keeps its own tick; the chip records what the firmware programmed.
void chip_systick_config(uint32_t reload, bool enable_counter, bool enable_interrupt);
uint32_t chip_systick_get_reload(void);
bool chip_systick_is_interrupt_enabled(void);

// ---- MPU --------------------------------------------------------------------------------------
typedef struct {
    bool enabled;
    uint32_t base; // multiple of 32
    uint32_t limit; // last byte
    uint8_t access; // CHIP_MPU_ACCESS_*
    bool execute_never;
    uint8_t attribute_index;
} ChipMpuRegion;

#define CHIP_MPU_REGIONS 8u
#define CHIP_MPU_ACCESS_RW_PRIV 0u
#define CHIP_MPU_ACCESS_RW 1u
#define CHIP_MPU_ACCESS_RO_PRIV 2u
#define CHIP_MPU_ACCESS_RO 3u
#define CHIP_MPU_ACCESS_NONE 4u // no read, write or execution at any privilege

void chip_mpu_enable(bool enabled, bool privileged_default_map);
bool chip_mpu_is_enabled(void);
void chip_mpu_set_attribute(uint8_t index, uint8_t attribute);
uint8_t chip_mpu_get_attribute(uint8_t index);
void chip_mpu_set_region(uint8_t number, const ChipMpuRegion* region);
void chip_mpu_disable_region(uint8_t number);
ChipMpuRegion chip_mpu_get_region(uint8_t number);

// ---- Caches and prefetch ----------------------------------------------------------------------
void chip_icache_enable(bool enabled, bool direct_mapped);
bool chip_icache_is_enabled(void);
void chip_icache_invalidate(void);
void chip_flash_set_prefetch(bool enabled);

// ---- Floating-point exception mask of the system configuration controller --------------------
// Bits 0-5: invalid operation, divide by zero, underflow, overflow, input denormal, inexact.
void chip_syscfg_set_fpu_interrupt_mask(uint32_t enabled_sources);

#ifdef __cplusplus
}
#endif
