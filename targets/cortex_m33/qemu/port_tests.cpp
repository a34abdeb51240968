// The processor's context switch and interrupts: floating-point registers survive switches,
// an interrupt that wakes a higher-priority task switches on its return, the kernel's masking
// holds back priorities 5 to 15 and never priority 4.
#include "m33_test.h"

#include "../vector_table.h"

#include <port/chip/chip_cortex.h>
#include <core/kernel.h>
#include <hal/velk_hal_interrupt.h>
#include <port/kernel.h>

#include <stdio.h>
#include <string.h>

namespace {

char g_trace[256];

void trace(const char* what) {
    size_t n = strlen(g_trace);
    snprintf(g_trace + n, sizeof(g_trace) - n, "%s%s", n ? " / " : "", what);
}

// s16-s31 (kept across calls by the procedure call standard) := base, base + 1, ...
extern "C" __attribute__((naked, noinline)) void fp_fill(uint32_t base) {
    __asm volatile(
        "mov r1, r0\n"
        "vmov s16, r1\n add r1, r1, #1\n"
        "vmov s17, r1\n add r1, r1, #1\n"
        "vmov s18, r1\n add r1, r1, #1\n"
        "vmov s19, r1\n add r1, r1, #1\n"
        "vmov s20, r1\n add r1, r1, #1\n"
        "vmov s21, r1\n add r1, r1, #1\n"
        "vmov s22, r1\n add r1, r1, #1\n"
        "vmov s23, r1\n add r1, r1, #1\n"
        "vmov s24, r1\n add r1, r1, #1\n"
        "vmov s25, r1\n add r1, r1, #1\n"
        "vmov s26, r1\n add r1, r1, #1\n"
        "vmov s27, r1\n add r1, r1, #1\n"
        "vmov s28, r1\n add r1, r1, #1\n"
        "vmov s29, r1\n add r1, r1, #1\n"
        "vmov s30, r1\n add r1, r1, #1\n"
        "vmov s31, r1\n add r1, r1, #1\n"
        "bx lr\n");
}

// The number of s16-s31 that do not hold base, base + 1, ...
extern "C" __attribute__((naked, noinline)) uint32_t fp_mismatches(uint32_t base) {
    __asm volatile(
        "push {r4}\n"
        "mov r1, r0\n"
        "mov r2, #0\n"
        "vmov r3, s16\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s17\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s18\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s19\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s20\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s21\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s22\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s23\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s24\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s25\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s26\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s27\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s28\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s29\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s30\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "vmov r3, s31\n cmp r3, r1\n it ne\n addne r2, r2, #1\n add r1, r1, #1\n"
        "mov r0, r2\n"
        "pop {r4}\n"
        "bx lr\n");
}

KernStaticTask g_fp_storage;
uint32_t g_fp_stack[512] __attribute__((aligned(32)));
volatile uint32_t g_fp_other;

void fp_other_task(void*) {
    for(;;) {
        fp_fill(0x5000);
        volatile float x = 1.5f;
        g_fp_other = uint32_t(x * 3.0f); // s0-s15 in use too: the frame holds FP state
        kern_task_yield();
        g_fp_other = g_fp_other + fp_mismatches(0x5000);
    }
}

} // namespace

M33_TEST(port_fp_registers_survive_switches) {
    kern_task_set_priority(nullptr, 6);
    KernTask other = kern_task_create_static(fp_other_task, "fp", 512, nullptr, 6, g_fp_stack, &g_fp_storage);
    uint32_t bad = 0;
    for(int round = 0; round < 4; round++) {
        fp_fill(0x1000 + uint32_t(round));
        kern_task_yield(); // the other task fills the same registers with its values
        bad += fp_mismatches(0x1000 + uint32_t(round));
    }
    kern_task_delete(other);
    kern_task_set_priority(nullptr, 4);
    M33_EXPECT(bad == 0);
    M33_EXPECT(g_fp_other == 4); // 4 from 1.5 * 3, and the other task saw its own values
}

namespace {

KernStaticSemaphore g_isr_sem_storage;
KernSemaphore g_isr_sem;
KernStaticTask g_waiter_storage;
uint32_t g_waiter_stack[512] __attribute__((aligned(32)));

void isr_give(void*) {
    const char* name = velk_hal_interrupt_get_name(uint8_t(kern_active_exception()));
    char text[32];
    snprintf(text, sizeof(text), "isr %s", name ? name : "?");
    trace(text);
    int woken = 0;
    kern_semaphore_give_from_isr(g_isr_sem, &woken);
    trace(woken ? "isr woke a task" : "isr woke none");
}

void isr_urgent(void*) { trace("urgent isr"); }

void waiter(void*) {
    for(;;) {
        kern_semaphore_take(g_isr_sem, KERN_WAIT_FOREVER);
        trace("waiter runs");
    }
}

} // namespace

M33_TEST(port_interrupt_wakes_task_on_return) {
    g_trace[0] = 0;
    g_isr_sem = kern_semaphore_create_binary_static(&g_isr_sem_storage);
    KernTask w = kern_task_create_static(waiter, "waiter", 512, nullptr, 10, g_waiter_stack, &g_waiter_storage);
    velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart1, VelkHalInterruptPriorityNormal, isr_give, nullptr);
    trace("pend");
    chip_nvic_set_pending(61);
    trace("after");
    // Masked by the kernel's critical section: delivered when it ends.
    kern_enter_critical();
    chip_nvic_set_pending(61);
    trace("critical ends");
    kern_exit_critical();
    trace("after critical");
    velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart1, VelkHalInterruptPriorityNormal, nullptr, nullptr);
    kern_task_delete(w);
    M33_EXPECT_STR(g_trace, "pend / isr USART1 / isr woke a task / waiter runs / after / critical ends / "
                            "isr USART1 / isr woke a task / waiter runs / after critical");
}

M33_TEST(port_priority_4_is_never_masked) {
    g_trace[0] = 0;
    velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart2, VelkHalInterruptPriorityKamiSama, isr_urgent, nullptr);
    M33_EXPECT(chip_nvic_get_priority(62) == 4);
    kern_enter_critical();
    chip_nvic_set_pending(62);
    trace("in critical");
    kern_exit_critical();
    velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart2, VelkHalInterruptPriorityKamiSama, nullptr, nullptr);
    M33_EXPECT_STR(g_trace, "urgent isr / in critical");
}

// The clock set-up reprograms the counter for 1 ms without asking for its interrupt, after the
// kernel started: the tick goes on.
M33_TEST(port_tick_survives_clock_reconfiguration) {
    uint32_t reload = chip_systick_get_reload();
    chip_systick_config(reload, true, false);
    M33_EXPECT(chip_systick_is_interrupt_enabled());
    kern_task_delay(1);
    uint32_t start = kern_tick_count();
    kern_task_delay(3);
    M33_EXPECT(kern_tick_count() - start == 3);
}

extern "C" const ChipVector velk_hal_vector_table[CHIP_EXCEPTIONS];
extern "C" void SVC_Handler(void);
extern "C" void PendSV_Handler(void);
extern "C" void m33_fault_entry(void);
extern "C" void Reset_Handler(void);
extern "C" uint32_t __main_stack_top[];

// The image's table is the hardware layer's, entry by entry, except for what the target adds:
// the stack top and reset, the kernel's SVC and PendSV, the fault entry before the four fault
// handlers. Registering the hardware layer's table is accepted, and the processor then takes its
// vectors from the image's table.
M33_TEST(port_vector_table_from_hardware_layer) {
    int differing = 0;
    for(uint32_t e = 2; e < CHIP_EXCEPTIONS; e++) {
        ChipVector expected = velk_hal_vector_table[e];
        if(e >= 3 && e <= 6) expected = m33_fault_entry;
        if(e == 11) expected = SVC_Handler;
        if(e == 14) expected = PendSV_Handler;
        if(m33_vector_table[e] != expected) differing++;
    }
    M33_EXPECT(differing == 0);
    M33_EXPECT(m33_vector_table[0] == reinterpret_cast<ChipVector>(__main_stack_top));
    M33_EXPECT(m33_vector_table[1] == Reset_Handler);
    M33_EXPECT(m33_vector_table_differs(velk_hal_vector_table) == 0);
    chip_scb_set_vector_table(velk_hal_vector_table);
    M33_EXPECT(chip_scb_get_vector_table_address() == reinterpret_cast<uint32_t>(m33_vector_table));
    M33_EXPECT(m33_vector_table[15] == velk_hal_vector_table[15]); // the tick: VelkSysTick_Handler
}

// Another table, a handler in a kernel entry, or a placed entry overwritten: each is named by
// its exception number.
M33_TEST(port_vector_table_differences) {
    static ChipVector other[CHIP_EXCEPTIONS];
    memcpy(other, velk_hal_vector_table, sizeof(other));
    other[20] = other[16];
    M33_EXPECT(m33_vector_table_differs(other) == 20);
    memcpy(other, velk_hal_vector_table, sizeof(other));
    other[14] = other[16];
    M33_EXPECT(m33_vector_table_differs(other) == 14);
    ChipVector saved = m33_vector_table[94];
    m33_vector_table[94] = m33_vector_table[16];
    M33_EXPECT(m33_vector_table_differs(velk_hal_vector_table) == 94);
    m33_vector_table[94] = saved;
    M33_EXPECT(m33_vector_table_differs(velk_hal_vector_table) == 0);
}
