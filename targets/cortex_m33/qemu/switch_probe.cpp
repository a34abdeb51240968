// The task switch's cost: two tasks of the same priority yield to each other. With QEMU's
// instruction trace, scripts/m33-switch-cost.py counts the instructions from PendSV's entry to its
// return into the next task (plus the yielding task's last instruction, the one that unmasks it).
#include <kernel/kernel.h>

namespace {

KernStaticTask g_storage[2];
uint32_t g_stacks[2][256] __attribute__((aligned(32)));
volatile int g_rounds;

void task_a(void*) {
    for(;;) kern_task_yield();
}

void task_b(void*) {
    for(;;) {
        g_rounds = g_rounds + 1;
        if(g_rounds == 4) kern_exit(0);
        kern_task_yield();
    }
}

} // namespace

extern "C" void m33_switch_probe(void) {
    kern_task_create_static(task_a, "A", 256, nullptr, 20, g_stacks[0], &g_storage[0]);
    kern_task_create_static(task_b, "B", 256, nullptr, 20, g_stacks[1], &g_storage[1]);
    kern_task_delay(100);
}
