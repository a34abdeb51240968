// The simulated Cortex-M33 core over the kernel port.
#include <chip/chip_cortex_sim.h>
#include <chip/chip_rcc_sim.h>
#include <chip/chip_usart_sim.h>

#include <kernel/kernel_sim.h>

#include <atomic>
#include <cstring>

namespace {

// Holds the core's registers as plain fields in one global and hands interrupt masking, enabling
// and pending to the kernel port. The kernel calls back into dispatch with an exception number;
// that runs the firmware's vector and then the level hook attached to the exception, so a source
// still high can pend itself again. Faults are raised by recording status bits and pending an
// exception, and the cycle counter is worked out from virtual time and the core clock. Vectors run
// only once a table is installed, because installing it also registers the dispatcher. System
// reset and image start leave through handlers set by the host side.
struct Cortex {
    const ChipVector* vectors = nullptr;
    uint8_t priority[CHIP_EXCEPTIONS] = {};
    uint32_t shcsr = 0;
    uint32_t cfsr = 0;
    uint32_t mmfar = 0;
    uint32_t bfar = 0;
    bool fpu = false;
    bool debugger = false;
    uint32_t demcr = 0;
    uint32_t dbgmcu_cr = 0;
    bool dwt_enabled = false;
    uint32_t dwt_base = 0; // count at dwt_base_ns
    uint64_t dwt_base_ns = 0;
    uint32_t dwt_hz = 0; // core clock since dwt_base_ns
    uint32_t systick_reload = 0;
    bool systick_counter = false;
    bool systick_interrupt = false;
    bool mpu_enabled = false;
    bool mpu_default_map = false;
    uint8_t mpu_attr[8] = {};
    ChipMpuRegion mpu[CHIP_MPU_REGIONS] = {};
    bool icache = false;
    bool icache_direct = false;
    bool prefetch = false;
    uint32_t fpu_mask = 0x3F;
    ChipResetHandler reset_handler = nullptr;
    void* reset_context = nullptr;
    ChipJumpHandler jump_handler = nullptr;
    void* jump_context = nullptr;
    uint32_t vtor_address = 0;
    uint32_t icache_invalidations = 0;
    // Also indexed by exception number. A null hook means that no level source is attached.
    struct {
        ChipLevelHook hook;
        void* context;
    } level[CHIP_EXCEPTIONS] = {};
};

Cortex g_cortex;

void run_level_hook(uint32_t exception) {
    if(exception < CHIP_EXCEPTIONS && g_cortex.level[exception].hook)
        g_cortex.level[exception].hook(g_cortex.level[exception].context);
}

// The hook runs after the vector because the handler is what clears the source's flags; run
// earlier, it would pend the exception again for a flag about to be cleared. A missing table or a
// null entry skips the handler, but the hook still runs.
void dispatch(uint32_t exception) {
    const ChipVector* table = g_cortex.vectors;
    if(table && exception < CHIP_EXCEPTIONS && table[exception]) table[exception]();
    run_level_hook(exception);
}

} // namespace

extern "C" {

void chip_cpu_disable_irq(void) { kern_disable_interrupts(); }
void chip_cpu_enable_irq(void) { kern_enable_interrupts(); }
void chip_cpu_wait_for_interrupt(void) { kern_wait_for_interrupt(); }
void chip_cpu_breakpoint(void) {}
uint32_t chip_cpu_get_ipsr(void) { return kern_active_exception(); }
void chip_cpu_dmb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
void chip_cpu_dsb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
void chip_cpu_isb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }

void chip_cpu_start_image(uint32_t vector_table) {
    for(uint32_t id = 0; id < ChipUsartCount; id++) chip_usart_drain(ChipUsartId(id));
    // Without a handler the simulation ends here: the call below depends on kern_exit not
    // returning, as the pointer is null in that case.
    if(!g_cortex.jump_handler) kern_exit(CHIP_EXIT_JUMP);
    g_cortex.jump_handler(vector_table, g_cortex.jump_context);
}

// Lines at or beyond CHIP_IRQ_LINES are ignored here and in the other calls of this group, and the
// getters report them as disabled, not pending or priority 0.
void chip_nvic_enable_irq(uint32_t irqn) {
    if(irqn < CHIP_IRQ_LINES) kern_irq_enable(16 + irqn, 1);
}
void chip_nvic_disable_irq(uint32_t irqn) {
    if(irqn < CHIP_IRQ_LINES) kern_irq_enable(16 + irqn, 0);
}
bool chip_nvic_is_enabled(uint32_t irqn) {
    return irqn < CHIP_IRQ_LINES && kern_irq_is_enabled(16 + irqn);
}
void chip_nvic_set_pending(uint32_t irqn) {
    if(irqn < CHIP_IRQ_LINES) kern_irq_set_pending(16 + irqn);
}
void chip_nvic_clear_pending(uint32_t irqn) {
    if(irqn >= CHIP_IRQ_LINES) return;
    kern_irq_clear_pending(16 + irqn);
    // Clearing the bit does not lower the source, so the hook gets a chance to pend the line
    // again. A hook must not call this function for its own line, or the two would recurse.
    run_level_hook(16 + irqn);
}
bool chip_nvic_is_pending(uint32_t irqn) {
    return irqn < CHIP_IRQ_LINES && kern_irq_is_pending(16 + irqn);
}
void chip_nvic_set_priority(uint32_t irqn, uint8_t priority) {
    // Four priority bits are kept, so 0x1F is stored as 0xF.
    if(irqn < CHIP_IRQ_LINES) g_cortex.priority[16 + irqn] = priority & 0xF;
}
uint8_t chip_nvic_get_priority(uint32_t irqn) {
    return irqn < CHIP_IRQ_LINES ? g_cortex.priority[16 + irqn] : 0;
}

void chip_scb_set_vector_table(const ChipVector* table) {
    // Stored before the dispatcher is registered and the exceptions are enabled, so that one
    // delivered at once already finds the table.
    g_cortex.vectors = table;
    kern_set_isr_dispatch(dispatch);
    kern_irq_enable(CHIP_EXCEPTION_NMI, 1);
    kern_irq_enable(CHIP_EXCEPTION_HARDFAULT, 1);
    kern_irq_enable(CHIP_EXCEPTION_DEBUGMON, 1);
}
const ChipVector* chip_scb_get_vector_table(void) { return g_cortex.vectors; }
void chip_scb_set_vector_table_address(uint32_t address) { g_cortex.vtor_address = address; }
uint32_t chip_scb_get_vector_table_address(void) { return g_cortex.vtor_address; }

void chip_scb_set_priority(uint32_t exception, uint8_t priority) {
    // Reset, NMI and HardFault (1 to 3) have fixed priorities on the core, so writes to them are
    // dropped; numbers from 16 up belong to the NVIC calls.
    if(exception >= 4 && exception < 16) g_cortex.priority[exception] = priority & 0xF;
}
uint8_t chip_scb_get_priority(uint32_t exception) {
    return exception < 16 ? g_cortex.priority[exception] : 0;
}

// The register copy and the kernel's enables must change together: chip_raise_fault decides on
// escalation from the copy, while the kernel delivers by its own enables.
void chip_scb_set_shcsr(uint32_t value) {
    g_cortex.shcsr = value;
    kern_irq_enable(CHIP_EXCEPTION_MEMMANAGE, (value & CHIP_SCB_SHCSR_MEMFAULTENA) != 0);
    kern_irq_enable(CHIP_EXCEPTION_BUSFAULT, (value & CHIP_SCB_SHCSR_BUSFAULTENA) != 0);
    kern_irq_enable(CHIP_EXCEPTION_USAGEFAULT, (value & CHIP_SCB_SHCSR_USGFAULTENA) != 0);
}
uint32_t chip_scb_get_shcsr(void) { return g_cortex.shcsr; }
uint32_t chip_scb_get_cfsr(void) { return g_cortex.cfsr; }
// Write-one-to-clear, as on the core: a set bit in the argument clears that status bit, the others
// stay.
void chip_scb_clear_cfsr(uint32_t bits) { g_cortex.cfsr &= ~bits; }
uint32_t chip_scb_get_mmfar(void) { return g_cortex.mmfar; }
uint32_t chip_scb_get_bfar(void) { return g_cortex.bfar; }

void chip_scb_system_reset(void) {
    // The simulation lets the transmitters finish, so that a console keeps the last characters
    // written before the reset (the end of a crash report).
    for(uint32_t id = 0; id < ChipUsartCount; id++) chip_usart_drain(ChipUsartId(id));
    if(g_cortex.reset_handler) g_cortex.reset_handler(g_cortex.reset_context);
    // Reached when no handler is set, or when one returns in spite of its contract.
    kern_exit(CHIP_EXIT_RESET);
}

void chip_scb_enable_fpu(void) { g_cortex.fpu = true; }

uint32_t chip_debug_get_dhcsr(void) { return g_cortex.debugger ? CHIP_DHCSR_C_DEBUGEN : 0; }
void chip_debug_set_demcr(uint32_t trcena, uint32_t mon_en) {
    // Any nonzero argument counts as set: trcena = 5 with mon_en = 0 gives 0x01000000.
    g_cortex.demcr = (trcena ? (1u << 24) : 0) | (mon_en ? (1u << 16) : 0);
}
uint32_t chip_debug_get_demcr(void) { return g_cortex.demcr; }
void chip_dbgmcu_set_cr(uint32_t value) { g_cortex.dbgmcu_cr = value; }
uint32_t chip_dbgmcu_get_cr(void) { return g_cortex.dbgmcu_cr; }

// The counter runs at the core clock. Reading it through the kernel port's cycle counter keeps
// the port's rule that a repeated read is a busy wait that lets time pass.
static uint32_t dwt_now() {
    kern_cycle_counter();
    uint64_t now = kern_time_ns();
    // The present clock is only compared at the end. The time since the base is counted at dwt_hz,
    // the rate that was noted with the base.
    uint32_t hz = chip_rcc_get_sysclk_hz();
    uint64_t elapsed = now - g_cortex.dwt_base_ns;
    if(elapsed >= 1000000000u) {
        // Moves the base forward by whole seconds (an exact number of cycles at any clock), so that
        // elapsed * hz stays within 64 bits.
        uint64_t seconds = elapsed / 1000000000u;
        // The cast drops the high bits, which gives the wrap of a 32-bit counter.
        g_cortex.dwt_base += uint32_t(seconds * g_cortex.dwt_hz);
        g_cortex.dwt_base_ns += seconds * 1000000000u;
        elapsed -= seconds * 1000000000u;
    }
    // Example at 250 MHz, 2.5 s after a base of 0: the step above moved the base by 500,000,000
    // cycles and left 0.5 s, which adds 125,000,000, so the count is 625,000,000.
    uint32_t count = g_cortex.dwt_base + uint32_t(elapsed * g_cortex.dwt_hz / 1000000000u);
    // On a clock change the count so far becomes the new base, so the counter carries on without a
    // jump and later time is counted at the new rate. Without the rebase, the new rate would be
    // applied to time already counted.
    if(hz != g_cortex.dwt_hz) {
        g_cortex.dwt_base = count;
        g_cortex.dwt_base_ns = now;
        g_cortex.dwt_hz = hz;
    }
    return count;
}

void chip_dwt_enable_cycle_counter(bool enabled) {
    // Only the step from off to on restarts the base time, so the time spent disabled adds no
    // cycles, and enabling a running counter again leaves its count alone.
    if(enabled && !g_cortex.dwt_enabled) chip_dwt_set_cycle_count(g_cortex.dwt_base);
    g_cortex.dwt_enabled = enabled;
}
// Value, time and clock form one base and have to be set together; dwt_now would otherwise add
// cycles from before the write.
void chip_dwt_set_cycle_count(uint32_t value) {
    g_cortex.dwt_base = value;
    g_cortex.dwt_base_ns = kern_time_ns();
    g_cortex.dwt_hz = chip_rcc_get_sysclk_hz();
}
uint32_t chip_dwt_get_cycle_count(void) { return g_cortex.dwt_enabled ? dwt_now() : 0; }

void chip_systick_config(uint32_t reload, bool enable_counter, bool enable_interrupt) {
    g_cortex.systick_reload = reload;
    g_cortex.systick_counter = enable_counter;
    g_cortex.systick_interrupt = enable_interrupt;
}
uint32_t chip_systick_get_reload(void) { return g_cortex.systick_reload; }
bool chip_systick_is_interrupt_enabled(void) { return g_cortex.systick_interrupt; }
bool chip_systick_is_counter_enabled(void) { return g_cortex.systick_counter; }

void chip_mpu_enable(bool enabled, bool privileged_default_map) {
    g_cortex.mpu_enabled = enabled;
    g_cortex.mpu_default_map = privileged_default_map;
}
bool chip_mpu_is_enabled(void) { return g_cortex.mpu_enabled; }
void chip_mpu_set_attribute(uint8_t index, uint8_t attribute) {
    if(index < 8) g_cortex.mpu_attr[index] = attribute;
}
uint8_t chip_mpu_get_attribute(uint8_t index) { return index < 8 ? g_cortex.mpu_attr[index] : 0; }
void chip_mpu_set_region(uint8_t number, const ChipMpuRegion* region) {
    if(number < CHIP_MPU_REGIONS && region) {
        g_cortex.mpu[number] = *region;
        // The region counts as enabled whatever the caller's own field says;
        // chip_mpu_disable_region is the way to switch it off, and it keeps the other settings.
        g_cortex.mpu[number].enabled = true;
    }
}
void chip_mpu_disable_region(uint8_t number) {
    if(number < CHIP_MPU_REGIONS) g_cortex.mpu[number].enabled = false;
}
ChipMpuRegion chip_mpu_get_region(uint8_t number) {
    return number < CHIP_MPU_REGIONS ? g_cortex.mpu[number] : ChipMpuRegion{};
}

void chip_icache_enable(bool enabled, bool direct_mapped) {
    g_cortex.icache = enabled;
    g_cortex.icache_direct = direct_mapped;
}
bool chip_icache_is_enabled(void) { return g_cortex.icache; }
void chip_icache_invalidate(void) { g_cortex.icache_invalidations++; }
uint32_t chip_icache_invalidations(void) { return g_cortex.icache_invalidations; }
void chip_flash_set_prefetch(bool enabled) { g_cortex.prefetch = enabled; }
bool chip_flash_get_prefetch(void) { return g_cortex.prefetch; }

void chip_syscfg_set_fpu_interrupt_mask(uint32_t enabled_sources) {
    // Six sources have a bit; the reset value 0x3F has them all enabled.
    g_cortex.fpu_mask = enabled_sources & 0x3F;
}
uint32_t chip_syscfg_get_fpu_interrupt_mask(void) { return g_cortex.fpu_mask; }

void chip_set_reset_handler(ChipResetHandler handler, void* context) {
    g_cortex.reset_handler = handler;
    g_cortex.reset_context = context;
}
void chip_set_jump_handler(ChipJumpHandler handler, void* context) {
    g_cortex.jump_handler = handler;
    g_cortex.jump_context = context;
}
void chip_set_debugger_attached(bool attached) { g_cortex.debugger = attached; }

// Status bits add up until the firmware clears them, and an address register changes only when its
// valid bit is among the bits passed.
void chip_raise_fault(uint32_t exception, uint32_t cfsr_bits, uint32_t address) {
    g_cortex.cfsr |= cfsr_bits;
    if(cfsr_bits & CHIP_SCB_CFSR_MMARVALID) g_cortex.mmfar = address;
    if(cfsr_bits & CHIP_SCB_CFSR_BFARVALID) g_cortex.bfar = address;
    // Stays 0 for an exception other than these three, which is then pended as it is, without
    // escalation.
    uint32_t enable_bit = exception == CHIP_EXCEPTION_MEMMANAGE  ? CHIP_SCB_SHCSR_MEMFAULTENA
                          : exception == CHIP_EXCEPTION_BUSFAULT ? CHIP_SCB_SHCSR_BUSFAULTENA
                          : exception == CHIP_EXCEPTION_USAGEFAULT ? CHIP_SCB_SHCSR_USGFAULTENA
                                                                   : 0;
    // Example: a MemManage fault with SHCSR at 0 is pended as HardFault, while CFSR still shows
    // the MemManage cause.
    if(enable_bit && !(g_cortex.shcsr & enable_bit)) exception = CHIP_EXCEPTION_HARDFAULT;
    kern_irq_set_pending(exception);
}

// A null hook detaches the source. The context is kept as a bare pointer, so it has to stay valid
// as long as the hook is attached.
void chip_set_level_hook(uint32_t exception, ChipLevelHook hook, void* context) {
    if(exception < CHIP_EXCEPTIONS) g_cortex.level[exception] = {hook, context};
}

// The host's handlers and the debugger state are carried over, since they belong to the simulation
// and not to the core. Everything else in the global returns to its default, the vector table and
// the level hooks included.
void chip_cortex_reset(void) {
    ChipResetHandler handler = g_cortex.reset_handler;
    void* context = g_cortex.reset_context;
    ChipJumpHandler jump_handler = g_cortex.jump_handler;
    void* jump_context = g_cortex.jump_context;
    bool debugger = g_cortex.debugger;
    g_cortex = Cortex{};
    g_cortex.reset_handler = handler;
    g_cortex.reset_context = context;
    g_cortex.jump_handler = jump_handler;
    g_cortex.jump_context = jump_context;
    g_cortex.debugger = debugger;
}

} // extern "C"
