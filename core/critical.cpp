/*
 * Masks interrupts for a short section through one of three kernel calls and records which one was
 * used, so that the exit undoes that same one.
 */
#include <core/critical.h>

#include <port/kernel.h>

extern "C" __VelkCriticalInfo __velk_critical_enter(void) {
    __VelkCriticalInfo info = {};
    // Already masked interrupts count as interrupt context, so a nested section restores the saved
    // mask and does not unmask too early.
    info.from_isr = kern_in_isr() || kern_interrupts_masked();
    info.kernel_running = kern_scheduler_state() == KernSchedulerRunning;
    if(info.from_isr) {
        info.isrm = kern_mask_interrupts_from_isr();
    } else if(info.kernel_running) {
        kern_enter_critical();
    } else {
        kern_disable_interrupts();
    }
    return info;
}

extern "C" void __velk_critical_exit(__VelkCriticalInfo info) {
    if(info.from_isr) {
        kern_unmask_interrupts_from_isr(info.isrm);
    } else if(info.kernel_running) {
        kern_exit_critical();
    } else {
        kern_enable_interrupts();
    }
}
