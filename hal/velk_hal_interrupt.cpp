/*
 * Connects logical interrupt ids to hardware interrupt numbers and keeps one handler with its
 * context per id in a shared slot table. Installing a handler claims an empty slot and enables the
 * interrupt; installing NULL disables it and frees the slot. Initialization sets up the system
 * exceptions separately, so that faults reach their own handlers. Those handlers print the causes
 * recorded by the processor and then crash, while the clock-failure handlers reset the system, or
 * re-arm the detector if the low-speed crystal proves to be running.
 */
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_os.h>
#include <hal/velk_hal_power.h>

#include <port/chip/chip_cortex.h>
#include <port/chip/chip_rcc.h>
#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>

#define TAG "VelkHalInterrupt"
#define INTERRUPT_TAMP_IRQN 4u
#define INTERRUPT_FPU_IRQN 95u

// Indexed by interrupt id. It starts zeroed, and a NULL isr means the slot is free.
VelkHalInterrupt velk_hal_interrupt;

// Entries must stay in the order of the id enum, because the id is used directly as the index. An
// entry of -1 has no interrupt number, and set_isr_ex refuses it.
const int16_t velk_hal_interrupt_irqn[VelkHalInterruptIdMax] = {
    78, // VelkHalInterruptIdSdMmc1
    29, // VelkHalInterruptIdGPDMA1Channel0
    30, // VelkHalInterruptIdGPDMA1Channel1
    31, // VelkHalInterruptIdGPDMA1Channel2
    32, // VelkHalInterruptIdGPDMA1Channel3
    33, // VelkHalInterruptIdGPDMA1Channel4
    34, // VelkHalInterruptIdGPDMA1Channel5
    35, // VelkHalInterruptIdGPDMA1Channel6
    36, // VelkHalInterruptIdGPDMA1Channel7
    80, // VelkHalInterruptIdGPDMA1Channel8
    81, // VelkHalInterruptIdGPDMA1Channel9
    82, // VelkHalInterruptIdGPDMA1Channel10
    83, // VelkHalInterruptIdGPDMA1Channel11
    84, // VelkHalInterruptIdGPDMA1Channel12
    85, // VelkHalInterruptIdGPDMA1Channel13
    86, // VelkHalInterruptIdGPDMA1Channel14
    87, // VelkHalInterruptIdGPDMA1Channel15
    114, // VelkHalInterruptIdLPDMA1Channel0
    115, // VelkHalInterruptIdLPDMA1Channel1
    116, // VelkHalInterruptIdLPDMA1Channel2
    117, // VelkHalInterruptIdLPDMA1Channel3
    118, // VelkHalInterruptIdDMA2D
    -1, // VelkHalInterruptIdGPU2D
    -1, // VelkHalInterruptIdGPU2DError
    61, // VelkHalInterruptIdUsart1
    62, // VelkHalInterruptIdUsart2
    63, // VelkHalInterruptIdUsart3
    126, // VelkHalInterruptIdUsart6
    64, // VelkHalInterruptIdUart4
    65, // VelkHalInterruptIdUart5
    9, // VelkHalInterruptIdRcc
    66, // VelkHalInterruptIdLPUART1
    67, // VelkHalInterruptIdLPTIM1
    68, // VelkHalInterruptIdLPTIM2
    98, // VelkHalInterruptIdLPTIM3
    110, // VelkHalInterruptIdLPTIM4
    106, // VelkHalInterruptIdUCPD1
    73, // VelkHalInterruptIdUSBHS
};
// Accepts only the listed levels, since the value goes straight into the subtraction that produces
// the hardware priority.
static bool interrupt_priority_is_valid(VelkHalInterruptPriority priority) {
    switch(priority) {
    case VelkHalInterruptPriorityLowest:
    case VelkHalInterruptPriorityLower:
    case VelkHalInterruptPriorityLow:
    case VelkHalInterruptPriorityNormal:
    case VelkHalInterruptPriorityHigh:
    case VelkHalInterruptPriorityHigher:
    case VelkHalInterruptPriorityHighest:
    case VelkHalInterruptPriorityKamiSama: return true;
    default: return false;
    }
}

void velk_hal_interrupt_init(void) {
    // The low-speed crystal's clock-security event arrives on the tamper line.
    chip_nvic_set_priority(INTERRUPT_TAMP_IRQN, 0);
    chip_nvic_enable_irq(INTERRUPT_TAMP_IRQN);
    // A larger number is less urgent on Cortex-M. At 15 PendSV gives way to the more urgent
    // handlers and runs after them.
    chip_scb_set_priority(CHIP_EXCEPTION_PENDSV, 15);
    // Floating-point exceptions never raise the FPU interrupt.
    chip_syscfg_set_fpu_interrupt_mask(0);
    chip_nvic_set_priority(INTERRUPT_FPU_IRQN, 15);
    chip_nvic_enable_irq(INTERRUPT_FPU_IRQN);
    // Without these enable bits, memory, bus and usage faults escalate to HardFault, whose handler
    // reports no cause.
    chip_scb_set_shcsr(chip_scb_get_shcsr() | CHIP_SCB_SHCSR_MEMFAULTENA | CHIP_SCB_SHCSR_BUSFAULTENA |
                       CHIP_SCB_SHCSR_USGFAULTENA);
    VELK_LOG_I(TAG, "Init OK");
}

// Claims a slot when isr is set and frees it when isr is NULL. The id and the priority are checked
// in both cases, so a release must pass a valid priority too.
void velk_hal_interrupt_set_isr_ex(VelkHalInterruptId index, VelkHalInterruptPriority priority,
                                   VelkHalInterruptISR isr, void* context) {
    velk_check((uint32_t)index < VelkHalInterruptIdMax);
    velk_check(interrupt_priority_is_valid(priority));
    int16_t irqn = velk_hal_interrupt_irqn[index];
    velk_check(irqn >= 0);
    VelkHalInterruptISRPair* slot = &velk_hal_interrupt.isr[index];

    if(isr) {
        // An occupied slot is never overwritten: to change a handler, first free the slot with
        // NULL.
        velk_check(slot->isr == NULL);
    } else {
        // The interrupt is disabled before the slot is emptied, and the barriers make that take
        // effect before execution goes on. Clearing the pending state then drops a request that
        // arrived in the meantime.
        chip_nvic_disable_irq((uint32_t)irqn);
        chip_cpu_dsb();
        chip_cpu_isb();
        chip_nvic_clear_pending((uint32_t)irqn);
    }

    slot->isr = isr;
    slot->context = context;
    // Makes the slot contents visible before the interrupt is enabled, so its first run cannot see
    // a half-written pair.
    chip_cpu_dmb();

    if(isr) {
        // Discards a request left from before the claim, which would otherwise fire the new
        // handler immediately.
        chip_nvic_clear_pending((uint32_t)irqn);
        // Turns the scale around, since a lower hardware number is more urgent: a priority value
        // of 0 gives level 10, and 3 gives level 7.
        chip_nvic_set_priority((uint32_t)irqn, (uint8_t)(10 - (int)priority));
        chip_nvic_enable_irq((uint32_t)irqn);
    }
}

// The priority is picked at the moment of the call. A handler installed before the kernel runs
// keeps the KamiSama level after the kernel has started.
void velk_hal_interrupt_set_isr(VelkHalInterruptId index, VelkHalInterruptISR isr, void* context) {
    velk_hal_interrupt_set_isr_ex(index,
                                  velk_kernel_is_running() ? VelkHalInterruptPriorityNormal
                                                           : VelkHalInterruptPriorityKamiSama,
                                  isr, context);
}

void NMI_Handler(void) {
    // The clock security system raises this exception when the high-speed crystal fails, and would
    // keep raising it until the flag is cleared. For any other source the handler simply returns.
    if(chip_rcc_hse_css_failed()) {
        chip_rcc_hse_css_clear();
        VELK_LOG_E(TAG, "HSE CSS fired: resetting system");
        velk_hal_power_reset();
    }
}

void TAMP_IRQHandler(void) {
    if(!chip_rcc_lse_css_failed()) return;
    // The detector is turned off before the crystal is judged. If the crystal still reports ready,
    // the event counts as a false alarm and detection is switched on again; otherwise the system
    // resets.
    chip_rcc_lse_css_enable(false);
    if(!chip_rcc_lse_is_ready()) {
        VELK_LOG_E(TAG, "LSE CSS fired: resetting system");
        velk_hal_power_reset();
    }
    VELK_LOG_E(TAG, "LSE CSS fired: but LSE is alive");
    chip_rcc_lse_css_enable(true);
}

void HardFault_Handler(void) { velk_crash("HardFault"); }

void MemManage_Handler(void) {
    // Several cause bits can be set at once, so each is tested separately and more than one line
    // may be printed.
    uint32_t cfsr = chip_scb_get_cfsr();
    velk_log_puts("\r\n\033[0;31mMem fault:\r\n");
    if(cfsr & CHIP_SCB_CFSR_MLSPERR) velk_log_puts(" - lazy stacking for exception entry\r\n");
    if(cfsr & CHIP_SCB_CFSR_MSTKERR) velk_log_puts(" - stacking for exception entry\r\n");
    if(cfsr & CHIP_SCB_CFSR_MUNSTKERR) velk_log_puts(" - unstacking for exception return\r\n");
    if(cfsr & CHIP_SCB_CFSR_DACCVIOL) velk_log_puts(" - data access violation\r\n");
    if(cfsr & CHIP_SCB_CFSR_IACCVIOL) velk_log_puts(" - instruction access violation\r\n");
    // The fault address register holds a meaningful address only while this bit is set, so
    // otherwise no address is printed.
    if(cfsr & CHIP_SCB_CFSR_MMARVALID) {
        uint32_t address = chip_scb_get_mmfar();
        velk_log_puts(" -- at 0x");
        velk_log_puthex32(address);
        velk_log_puts("\r\n");
        // Accessing a member through a null pointer faults at a small offset, not at 0, so the
        // whole first 1 MiB is reported as a null dereference. Address 0x10 falls in that range,
        // while 0x20000000 is reported as an MPU fault.
        if(address < 0x100000u)
            velk_log_puts(" -- NULL pointer dereference");
        else
            velk_log_puts(" -- MPU fault, possibly stack overflow");
    }
    velk_log_puts("\033[0m\r\n");
    velk_crash("MemManage");
}

void BusFault_Handler(void) {
    uint32_t cfsr = chip_scb_get_cfsr();
    velk_log_puts("\r\n\033[0;31mBus fault:\r\n");
    if(cfsr & CHIP_SCB_CFSR_LSPERR) velk_log_puts(" - lazy stacking for exception entry\r\n");
    if(cfsr & CHIP_SCB_CFSR_STKERR) velk_log_puts(" - stacking for exception entry\r\n");
    if(cfsr & CHIP_SCB_CFSR_UNSTKERR) velk_log_puts(" - unstacking for exception return\r\n");
    // An imprecise fault is reported after the responsible instruction has already passed, so the
    // saved program counter may point beyond it.
    if(cfsr & CHIP_SCB_CFSR_IMPRECISERR) velk_log_puts(" - imprecise data access\r\n");
    if(cfsr & CHIP_SCB_CFSR_PRECISERR) velk_log_puts(" - precise data access\r\n");
    if(cfsr & CHIP_SCB_CFSR_IBUSERR) velk_log_puts(" - instruction\r\n");
    if(cfsr & CHIP_SCB_CFSR_BFARVALID) {
        uint32_t address = chip_scb_get_bfar();
        velk_log_puts(" -- at 0x");
        velk_log_puthex32(address);
        velk_log_puts("\r\n");
        // Only address 0 itself is called a null dereference here, unlike the 1 MiB range used for
        // memory faults.
        if(address == 0) velk_log_puts(" -- NULL pointer dereference");
    }
    velk_log_puts("\033[0m\r\n");
    velk_crash("BusFault");
}

// Usage faults have no address register, so the cause bits are all there is to print.
void UsageFault_Handler(void) {
    uint32_t cfsr = chip_scb_get_cfsr();
    velk_log_puts("\r\n\033[0;31mUsage fault\r\n");
    // The processor raises this only if trapping on division by zero is enabled; otherwise such a
    // division yields 0.
    if(cfsr & CHIP_SCB_CFSR_DIVBYZERO) velk_log_puts(" - division by zero\r\n");
    if(cfsr & CHIP_SCB_CFSR_UNALIGNED) velk_log_puts(" - unaligned access\r\n");
    // Set when the stack pointer would go below the limit held in the processor's stack limit
    // register.
    if(cfsr & CHIP_SCB_CFSR_STKOF) velk_log_puts(" - stack overflow\r\n");
    if(cfsr & CHIP_SCB_CFSR_NOCP) velk_log_puts(" - no coprocessor\r\n");
    if(cfsr & CHIP_SCB_CFSR_INVPC) velk_log_puts(" - invalid PC\r\n");
    if(cfsr & CHIP_SCB_CFSR_INVSTATE) velk_log_puts(" - invalid state\r\n");
    if(cfsr & CHIP_SCB_CFSR_UNDEFINSTR) velk_log_puts(" - undefined instruction\r\n");
    velk_log_puts("\033[0m");
    velk_crash("UsageFault");
}

// Initialization masks all floating-point exception sources, so arriving here is unexpected and
// treated as fatal.
void FPU_IRQHandler(void) { velk_crash("FpuFault"); }

void DebugMon_Handler(void) {}

// Passes each system tick on to the OS layer, which does the timekeeping.
void VelkSysTick_Handler(void) { velk_hal_os_tick(); }
