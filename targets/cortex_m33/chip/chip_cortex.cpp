// The chip interface's processor core on the real Cortex-M33: NVIC, system control block, debug
// and trace registers, cycle counter, SysTick and the ARMv8-M memory protection unit.
#include <port/chip/chip_cortex.h>

#include "../vector_table.h"

namespace {

// The volatile reference makes every register read or write a real bus access, kept in program
// order with the other volatile accesses. The set-up sequences below rely on that order.
volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
volatile uint8_t& reg8(uint32_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }

constexpr uint32_t kNvicIser = 0xE000E100u, kNvicIcer = 0xE000E180u;
constexpr uint32_t kNvicIspr = 0xE000E200u, kNvicIcpr = 0xE000E280u, kNvicIpr = 0xE000E400u;
constexpr uint32_t kScbIcsr = 0xE000ED04u, kScbVtor = 0xE000ED08u, kScbAircr = 0xE000ED0Cu;
constexpr uint32_t kScbShpr = 0xE000ED18u, kScbShcsr = 0xE000ED24u, kScbCfsr = 0xE000ED28u;
constexpr uint32_t kScbMmfar = 0xE000ED34u, kScbBfar = 0xE000ED38u, kScbCpacr = 0xE000ED88u;
constexpr uint32_t kMpuCtrl = 0xE000ED94u, kMpuRnr = 0xE000ED98u, kMpuRbar = 0xE000ED9Cu;
constexpr uint32_t kMpuRlar = 0xE000EDA0u, kMpuMair0 = 0xE000EDC0u;
constexpr uint32_t kDhcsr = 0xE000EDF0u, kDemcr = 0xE000EDFCu;
constexpr uint32_t kDwtCtrl = 0xE0001000u, kDwtCyccnt = 0xE0001004u;
constexpr uint32_t kSystCsr = 0xE000E010u, kSystRvr = 0xE000E014u, kSystCvr = 0xE000E018u;
constexpr uint32_t kIcacheCr = 0x40030400u; // the instruction cache's control register
constexpr uint32_t kDbgmcuCr = 0xE0044004u;
constexpr uint32_t kPriorityShift = 4; // 4 priority bits in the top of each byte

// DSB waits until earlier memory writes have completed, and ISB makes the processor refetch what
// follows, so the code after this call runs with the new system settings in effect.
void barriers() { __asm volatile("dsb\n isb" : : : "memory"); }

} // namespace

extern "C" {

void chip_cpu_disable_irq(void) { __asm volatile("cpsid i" : : : "memory"); }
void chip_cpu_enable_irq(void) { __asm volatile("cpsie i" : : : "memory"); }
// DSB completes outstanding writes before the core sleeps. WFI also wakes for an interrupt that
// PRIMASK holds back, so a caller may sleep with interrupts disabled and take the handler once it
// enables them.
void chip_cpu_wait_for_interrupt(void) { __asm volatile("dsb\n wfi" : : : "memory"); }
void chip_cpu_breakpoint(void) {
    // BKPT without a debugger would raise a fault, so it is executed only while halting debug is
    // enabled.
    if(reg(kDhcsr) & CHIP_DHCSR_C_DEBUGEN) __asm volatile("bkpt #0");
}
uint32_t chip_cpu_get_ipsr(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & 0x1FFu;
}
void chip_cpu_dmb(void) { __asm volatile("dmb" : : : "memory"); }
void chip_cpu_dsb(void) { __asm volatile("dsb" : : : "memory"); }
void chip_cpu_isb(void) { __asm volatile("isb" : : : "memory"); }

void chip_cpu_start_image(uint32_t vector_table) {
    // Both words are loaded into registers before MSP changes, because nothing may use the old
    // stack afterwards. Word 0 is the initial stack pointer, word 1 the entry address, whose bit 0
    // must be set for BX to stay in Thumb state. VTOR is left as it is.
    uint32_t sp = reinterpret_cast<volatile uint32_t*>(vector_table)[0];
    uint32_t entry = reinterpret_cast<volatile uint32_t*>(vector_table)[1];
    __asm volatile("msr msp, %0\n bx %1" : : "r"(sp), "r"(entry) : "memory");
}

// Each word covers 32 interrupts and acts on the ones written, so a plain write leaves the other
// interrupts alone. IRQ 37 uses word 37 / 32 = 1, at offset 4, and bit 37 % 32 = 5.
void chip_nvic_enable_irq(uint32_t irqn) { reg(kNvicIser + 4 * (irqn / 32)) = 1u << (irqn % 32); }
void chip_nvic_disable_irq(uint32_t irqn) {
    reg(kNvicIcer + 4 * (irqn / 32)) = 1u << (irqn % 32);
    // Without the barriers the interrupt could still be taken for a few instructions after the
    // return.
    barriers();
}
bool chip_nvic_is_enabled(uint32_t irqn) { return reg(kNvicIser + 4 * (irqn / 32)) & (1u << (irqn % 32)); }
void chip_nvic_set_pending(uint32_t irqn) { reg(kNvicIspr + 4 * (irqn / 32)) = 1u << (irqn % 32); }
void chip_nvic_clear_pending(uint32_t irqn) { reg(kNvicIcpr + 4 * (irqn / 32)) = 1u << (irqn % 32); }
bool chip_nvic_is_pending(uint32_t irqn) { return reg(kNvicIspr + 4 * (irqn / 32)) & (1u << (irqn % 32)); }
void chip_nvic_set_priority(uint32_t irqn, uint8_t priority) {
    // The priority sits in the top four bits of its byte: 5 is stored as 0x50, and the getter
    // shifts it back down.
    reg8(kNvicIpr + irqn) = uint8_t(priority << kPriorityShift);
}
uint8_t chip_nvic_get_priority(uint32_t irqn) { return uint8_t(reg8(kNvicIpr + irqn) >> kPriorityShift); }

// The processor takes its vectors from the image's table, which the reset path filled from the
// hardware layer's; the table registered here must be that one (a difference stops the system).
void m33_vector_table_mismatch(uint32_t exception) __attribute__((noreturn));
static const ChipVector* g_table;
void chip_scb_set_vector_table(const ChipVector* table) {
    uint32_t differs = m33_vector_table_differs(table);
    if(differs) m33_vector_table_mismatch(differs);
    // The caller's pointer is kept for the getter, while VTOR gets the image's own table, which
    // was just found equal. Setting a raw address below leaves this pointer unchanged.
    g_table = table;
    reg(kScbVtor) = reinterpret_cast<uint32_t>(m33_vector_table);
    barriers();
}
const ChipVector* chip_scb_get_vector_table(void) { return g_table; }
void chip_scb_set_vector_table_address(uint32_t address) {
    reg(kScbVtor) = address;
    barriers();
}
uint32_t chip_scb_get_vector_table_address(void) { return reg(kScbVtor); }
void chip_scb_set_priority(uint32_t exception, uint8_t priority) {
    // The priority bytes start at exception 4, so exception 15 (SysTick) is byte 11. Lower
    // exception numbers have no byte here.
    reg8(kScbShpr + exception - 4) = uint8_t(priority << kPriorityShift);
}
uint8_t chip_scb_get_priority(uint32_t exception) { return uint8_t(reg8(kScbShpr + exception - 4) >> kPriorityShift); }
void chip_scb_set_shcsr(uint32_t value) {
    reg(kScbShcsr) = value;
    barriers();
}
uint32_t chip_scb_get_shcsr(void) { return reg(kScbShcsr); }
uint32_t chip_scb_get_cfsr(void) { return reg(kScbCfsr); }
void chip_scb_clear_cfsr(uint32_t bits) { reg(kScbCfsr) = bits; }
uint32_t chip_scb_get_mmfar(void) { return reg(kScbMmfar); }
uint32_t chip_scb_get_bfar(void) { return reg(kScbBfar); }
void chip_scb_system_reset(void) {
    barriers();
    // The register ignores a write without the key 0x05FA in its upper half. The key reads back as
    // another value, so only the priority grouping (bits 8 to 10) is carried over from the read.
    reg(kScbAircr) = (0x05FAu << 16) | (reg(kScbAircr) & 0x700u) | (1u << 2); // SYSRESETREQ
    barriers();
    for(;;) {
    }
}
void chip_scb_enable_fpu(void) {
    reg(kScbCpacr) |= 0xFu << 20; // CP10 and CP11: full access
    barriers();
}

uint32_t chip_debug_get_dhcsr(void) { return reg(kDhcsr); }
void chip_debug_set_demcr(uint32_t trcena, uint32_t mon_en) {
    // Both enable bits are cleared first and then set from the arguments; the other bits, such as
    // the vector catch ones, keep their values.
    uint32_t v = reg(kDemcr) & ~((1u << 24) | (1u << 16));
    reg(kDemcr) = v | (trcena ? 1u << 24 : 0) | (mon_en ? 1u << 16 : 0);
}
uint32_t chip_debug_get_demcr(void) { return reg(kDemcr); }
void chip_dbgmcu_set_cr(uint32_t value) { reg(kDbgmcuCr) = value; }
uint32_t chip_dbgmcu_get_cr(void) { return reg(kDbgmcuCr); }

// The trace unit works only while TRCENA is set in DEMCR, so chip_debug_set_demcr has to come
// first.
void chip_dwt_enable_cycle_counter(bool enabled) {
    reg(kDwtCtrl) = enabled ? (reg(kDwtCtrl) | 1u) : (reg(kDwtCtrl) & ~1u);
}
void chip_dwt_set_cycle_count(uint32_t value) { reg(kDwtCyccnt) = value; }
uint32_t chip_dwt_get_cycle_count(void) { return reg(kDwtCyccnt); }

// Reprogramming the counter (the clock set-up does, after the kernel started) keeps the tick
// interrupt that the kernel enabled: `enable_interrupt` only adds it.
void chip_systick_config(uint32_t reload, bool enable_counter, bool enable_interrupt) {
    // The old enable bit must be read before the control register is zeroed below. A stopped
    // counter drops the interrupt whatever was set before.
    uint32_t interrupt = (reg(kSystCsr) & 0x2u) || enable_interrupt ? 0x2u : 0;
    if(!enable_counter) interrupt = 0;
    reg(kSystCsr) = 0;
    reg(kSystRvr) = reload;
    // Any write clears the current value, so the first period is a full one. The counter runs from
    // reload down to 0, which makes a period reload + 1 cycles long.
    reg(kSystCvr) = 0;
    reg(kSystCsr) = 0x4u | interrupt | (enable_counter ? 0x1u : 0);
}
uint32_t chip_systick_get_reload(void) { return reg(kSystRvr); }
bool chip_systick_is_interrupt_enabled(void) { return reg(kSystCsr) & 0x2u; }

void chip_mpu_enable(bool enabled, bool privileged_default_map) {
    barriers();
    // With privileged_default_map, privileged code falls back to the default memory map outside
    // the regions; without it such an access faults, so the regions must cover all that runs.
    reg(kMpuCtrl) = enabled ? (1u | (privileged_default_map ? 4u : 0)) : 0;
    barriers();
}
bool chip_mpu_is_enabled(void) { return reg(kMpuCtrl) & 1u; }
void chip_mpu_set_attribute(uint8_t index, uint8_t attribute) {
    // Four attribute bytes share a register: index 5 is in the second one, at shift 8.
    uint32_t r = kMpuMair0 + 4u * (index / 4u), shift = 8u * (index % 4u);
    reg(r) = (reg(r) & ~(0xFFu << shift)) | (uint32_t(attribute) << shift);
}
uint8_t chip_mpu_get_attribute(uint8_t index) {
    return uint8_t(reg(kMpuMair0 + 4u * (index / 4u)) >> (8u * (index % 4u)));
}
// Programs and enables the region. ARMv8-M has no "no access" permission: such a region is
// read-only for privileged code and execute-never, the nearest the architecture offers.
void chip_mpu_set_region(uint8_t number, const ChipMpuRegion* region) {
    // Indexed by the access value; the fifth entry, for no access, maps to 2, privileged
    // read-only.
    static const uint8_t ap[] = {0, 1, 2, 3, 2};
    reg(kMpuRnr) = number;
    reg(kMpuRbar) = (region->base & ~0x1Fu) | (uint32_t(ap[region->access]) << 1) |
                    (region->execute_never || region->access == CHIP_MPU_ACCESS_NONE ? 1u : 0);
    // Bit 0 enables the region, so this write comes after the base is set. The hardware takes the
    // low five limit bits as ones: a limit of 0x2000FFFF is stored as 0x2000FFE0 and still covers
    // the last byte.
    reg(kMpuRlar) = (region->limit & ~0x1Fu) | (uint32_t(region->attribute_index & 7u) << 1) |
                    1u;
}
void chip_mpu_disable_region(uint8_t number) {
    reg(kMpuRnr) = number;
    reg(kMpuRlar) = 0;
}
ChipMpuRegion chip_mpu_get_region(uint8_t number) {
    reg(kMpuRnr) = number;
    uint32_t rbar = reg(kMpuRbar), rlar = reg(kMpuRlar);
    ChipMpuRegion r = {};
    r.enabled = rlar & 1u;
    r.base = rbar & ~0x1Fu;
    r.limit = (rlar & ~0x1Fu) | 0x1Fu;
    // A region set up with no access reads back as access 2 with execute_never set, since the
    // hardware holds no more than that.
    r.access = uint8_t((rbar >> 1) & 3u);
    r.execute_never = rbar & 1u;
    r.attribute_index = uint8_t((rlar >> 1) & 7u);
    return r;
}

void chip_icache_enable(bool enabled, bool direct_mapped) {
    // The bit for the associative mode is the inverse of direct_mapped: enabled and not direct
    // mapped writes 5.
    reg(kIcacheCr) = (enabled ? 1u : 0) | (direct_mapped ? 0 : 4u);
}
bool chip_icache_is_enabled(void) { return reg(kIcacheCr) & 1u; }
void chip_icache_invalidate(void) { reg(kIcacheCr) |= 2u; }

} // extern "C"
