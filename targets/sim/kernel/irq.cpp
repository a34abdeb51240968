// Interrupt context: the processor's masks, critical sections, the pending and enabled state of
// each exception, and the delivery of due interrupts to the dispatcher in interrupt context.
#include "kernel/kernel_i.h"

namespace kern {

bool g_primask = false;
uint32_t g_basepri = 0;
uint32_t g_isr_nesting = 0;
bool g_in_event = false;

namespace {

uint32_t g_active_exception = 0;
bool g_irq_enabled[KERN_EXCEPTIONS] = {};
bool g_irq_pending[KERN_EXCEPTIONS] = {};
// Bit e set while exception e is both pending and enabled.
constexpr uint32_t kIrqWords = (KERN_EXCEPTIONS + 63) / 64;
uint64_t g_irq_ready[kIrqWords] = {};
KernIsrDispatch g_dispatch = nullptr;

void irq_refresh(uint32_t exc) {
    uint64_t bit = uint64_t(1) << (exc % 64);
    if(g_irq_pending[exc] && g_irq_enabled[exc])
        g_irq_ready[exc / 64] |= bit;
    else
        g_irq_ready[exc / 64] &= ~bit;
}

bool irqs_deliverable() { return !g_isr_nesting && !interrupts_held(); }

// Runs one exception in interrupt context on the current host thread.
void run_isr(uint32_t exc, Lock& lk) {
    g_irq_pending[exc] = false;
    irq_refresh(exc);
    uint32_t saved = g_active_exception;
    g_isr_nesting++;
    g_active_exception = exc;
    KernIsrDispatch d = g_dispatch;
    lk.unlock();
    if(d) d(exc);
    lk.lock();
    g_isr_nesting--;
    g_active_exception = saved;
}

} // namespace

void deliver_irqs(Lock& lk) {
    static_assert(kIrqWords == 3, "the quick check below reads every word");
    if(!(g_irq_ready[0] | g_irq_ready[1] | g_irq_ready[2]) && !g_yield_pending) return;
    for(;;) {
        if(!irqs_deliverable()) return;
        // The lowest-numbered exception that is pending and enabled.
        uint32_t exc = 0;
        for(uint32_t w = 0; w < kIrqWords; w++)
            if(g_irq_ready[w]) {
                exc = w * 64 + uint32_t(__builtin_ctzll(g_irq_ready[w]));
                break;
            }
        if(!exc) break;
        run_isr(exc, lk);
    }
    if(g_yield_pending) {
        g_yield_pending = false;
        reschedule(lk);
    }
}

} // namespace kern

using namespace kern;

extern "C" {

// ---- Critical sections and masking -----------------------------------------------------------

void kern_enter_critical(void) {
    Lock lk(g_lock);
    if(g_current && !g_isr_nesting)
        g_current->critical_nesting++;
    else
        g_basepri++;
}

void kern_exit_critical(void) {
    Lock lk(g_lock);
    if(g_current && !g_isr_nesting) {
        KASSERT(g_current->critical_nesting > 0);
        if(--g_current->critical_nesting == 0) deliver_irqs(lk);
    } else {
        KASSERT(g_basepri > 0);
        g_basepri--;
    }
}

uint32_t kern_mask_interrupts_from_isr(void) {
    Lock lk(g_lock);
    uint32_t prev = g_basepri;
    g_basepri = prev + 1;
    return prev;
}

void kern_unmask_interrupts_from_isr(uint32_t previous) {
    Lock lk(g_lock);
    g_basepri = previous;
    if(!previous) deliver_irqs(lk);
}

void kern_disable_interrupts(void) {
    Lock lk(g_lock);
    g_primask = true;
}

void kern_enable_interrupts(void) {
    Lock lk(g_lock);
    g_primask = false;
    deliver_irqs(lk);
}

int kern_interrupts_masked(void) {
    // The masking state changes only on the running task's thread: that thread reads it as is.
    if(t_self && t_self == g_current) return interrupts_held();
    Lock lk(g_lock);
    return interrupts_held();
}

int kern_in_isr(void) { return g_isr_nesting > 0; }

uint32_t kern_active_exception(void) { return g_isr_nesting ? g_active_exception : 0; }

// ---- Exceptions ------------------------------------------------------------------------------

void kern_set_isr_dispatch(KernIsrDispatch dispatch) { g_dispatch = dispatch; }

void kern_irq_enable(uint32_t exc, int enabled) {
    Lock lk(g_lock);
    KASSERT(exc < KERN_EXCEPTIONS);
    g_irq_enabled[exc] = enabled != 0;
    irq_refresh(exc);
    if(enabled && g_sched != KernSchedulerNotStarted) deliver_irqs(lk);
}

int kern_irq_is_enabled(uint32_t exc) { return exc < KERN_EXCEPTIONS && g_irq_enabled[exc]; }

void kern_irq_set_pending(uint32_t exc) {
    Lock lk(g_lock);
    KASSERT(exc < KERN_EXCEPTIONS);
    g_irq_pending[exc] = true;
    irq_refresh(exc);
    // Raised by running code (not by a timed event): taken at once when allowed.
    if(g_sched != KernSchedulerNotStarted && !g_in_event && g_current && t_self == g_current)
        deliver_irqs(lk);
}

void kern_irq_clear_pending(uint32_t exc) {
    Lock lk(g_lock);
    if(exc < KERN_EXCEPTIONS) {
        g_irq_pending[exc] = false;
        irq_refresh(exc);
    }
}

int kern_irq_is_pending(uint32_t exc) { return exc < KERN_EXCEPTIONS && g_irq_pending[exc]; }

} // extern "C"
