// Kernel time, context queries and the application hooks the kernel port calls.
#include <core/kernel.h>

#include <core/check.h>
#include <core/kernel_i.h>
#include <core/memmgr.h>
#include <core/thread.h>
#include <core/hooks.h>
#include <port/kernel.h>

namespace {

// Counted in 32-bit words: 128 words are 512 bytes, 256 are 1024.
constexpr uint32_t kIdleStackWords = 128;
constexpr uint32_t kTimerStackWords = 256;

struct KernelTaskMemory {
    KernStaticTask* tcb;
    void* stack;
};

// Filled when the kernel first asks for the memory. The tcb address also serves as the task's
// handle in the comparisons below.
KernelTaskMemory velk_kernel_idle_task = {};
KernelTaskMemory velk_kernel_timer_task = {};

KernelTaskMemory velk_kernel_task_memory(uint32_t words) {
    KernelTaskMemory memory;
    memory.tcb = static_cast<KernStaticTask*>(memmgr_alloc_from_pool(sizeof(KernStaticTask)));
    memory.stack = memmgr_alloc_from_pool(words * sizeof(uint32_t));
    return memory;
}

} // namespace

extern "C" {

bool velk_kernel_is_irq_or_masked(void) {
    if(kern_in_isr()) return true;
    if(kern_scheduler_state() == KernSchedulerNotStarted) return false;
    return kern_interrupts_masked() != 0;
}

bool velk_kernel_is_running(void) { return kern_scheduler_state() == KernSchedulerRunning; }

bool velk_kernel_is_started(void) { return kern_scheduler_state() != KernSchedulerNotStarted; }

void velk_kernel_tick(void) {
    velk_check(velk_kernel_is_started());
    kern_tick_interrupt();
}

uint32_t velk_get_tick(void) { return kern_tick_count(); }

uint32_t velk_ms_to_ticks(uint32_t milliseconds) { return milliseconds; }

// The NULL test matters before the idle task has memory: tcb is NULL then, and a NULL task would
// match it.
bool velk_kernel_is_idle_task(void* task) {
    return task != NULL && task == (void*)velk_kernel_idle_task.tcb;
}

void velk_delay_tick(uint32_t ticks) {
    velk_check(!kern_in_isr());
    velk_check(!(velk_kernel_is_running() && kern_interrupts_masked()));
    // The idle task has to stay runnable, since the kernel falls back on it when the other tasks
    // block.
    velk_check(!velk_kernel_is_idle_task(kern_task_current()));
    if(ticks == 0)
        kern_task_yield();
    else
        kern_task_delay(ticks);
}

void velk_delay_ms(uint32_t milliseconds) {
    if(kern_in_isr() || !velk_kernel_is_running() || kern_interrupts_masked()) {
        if(milliseconds) velk_delay_us(milliseconds * 1000u);
        return;
    }
    // 5 ms waits 6 ticks, because the current tick is already partly over. The top two values pass
    // unchanged: 0xFFFFFFFF + 1 would wrap to 0 and merely yield.
    if(milliseconds == 0)
        velk_delay_tick(0);
    else if(milliseconds <= 0xFFFFFFFDu)
        velk_delay_tick(milliseconds + 1);
    else
        velk_delay_tick(milliseconds);
}

void velk_delay_us(uint32_t microseconds) {
    const VelkCoreHooks* hooks = velk_core_hooks();
    uint32_t cycles_per_us = hooks->cpu_get_cycles_per_us();
    // Keeps the product below from overflowing: at 64 cycles per microsecond the argument must be
    // under 67108863, about 67 seconds.
    velk_check(microseconds < 0xFFFFFFFFu / cycles_per_us);
    uint32_t start = hooks->cpu_get_cycle_count();
    uint32_t cycles = microseconds * cycles_per_us;
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32 cycles.
    while(hooks->cpu_get_cycle_count() - start < cycles) {
    }
}

// ---- Hooks of the kernel port ------------------------------------------------------------------

void kern_app_get_idle_task_memory(KernStaticTask** tcb, void** stack, uint32_t* stack_words) {
    // Allocated once; a later call hands out the same memory, which is never returned to the pool.
    if(!velk_kernel_idle_task.tcb) velk_kernel_idle_task = velk_kernel_task_memory(kIdleStackWords);
    *tcb = velk_kernel_idle_task.tcb;
    *stack = velk_kernel_idle_task.stack;
    *stack_words = kIdleStackWords;
}

void kern_app_get_timer_task_memory(KernStaticTask** tcb, void** stack, uint32_t* stack_words) {
    if(!velk_kernel_timer_task.tcb) velk_kernel_timer_task = velk_kernel_task_memory(kTimerStackWords);
    *tcb = velk_kernel_timer_task.tcb;
    *stack = velk_kernel_timer_task.stack;
    *stack_words = kTimerStackWords;
}

void kern_app_assert_failed(const char* file, int line) {
    (void)file;
    (void)line;
    velk_crash("FreeRTOS Assert");
}

void kern_app_task_switched_in(KernTask task) {
    void* stack = NULL;
    // The idle and timer stacks are recorded in this module, so they are matched here before the
    // thread module is asked about the task.
    if(task == (KernTask)velk_kernel_idle_task.tcb)
        stack = velk_kernel_idle_task.stack;
    else if(task == (KernTask)velk_kernel_timer_task.tcb)
        stack = velk_kernel_timer_task.stack;
    else
        stack = velk_thread_get_stack_buffer_of_task(task);
    // A thread that has not yet claimed its task protects its stack itself when it starts.
    if(stack) velk_core_hooks()->set_stack_protection(static_cast<uint32_t*>(stack));
}

} // extern "C"
