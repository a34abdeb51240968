// The task switch's cost: two threads of the core (so that the switch reprograms the stack guard)
// of one priority yield to each other. With QEMU's instruction trace, scripts/m33-switch-cost.py
// counts the instructions from PendSV's entry to its return into the next thread (plus the
// yielding thread's last instruction, the one that unmasks it).
#include <core/thread.h>
#include <port/kernel.h>

namespace {

volatile int g_rounds;

int32_t thread_a(void*) {
    for(;;) kern_task_yield();
}

int32_t thread_b(void*) {
    for(;;) {
        g_rounds = g_rounds + 1;
        if(g_rounds == 8) kern_exit(0);
        kern_task_yield();
    }
}

} // namespace

extern "C" void m33_switch_probe(void) {
    VelkThread* a = velk_thread_alloc_ex("A", 1024, thread_a, nullptr);
    VelkThread* b = velk_thread_alloc_ex("B", 1024, thread_b, nullptr);
    velk_thread_set_priority(a, VelkThreadPriorityHigh);
    velk_thread_set_priority(b, VelkThreadPriorityHigh);
    kern_scheduler_suspend(); // both exist before either runs
    velk_thread_start(a);
    velk_thread_start(b);
    kern_scheduler_resume();
    kern_task_delay(100);
}
