// The Cortex-M33 side of the kernel: what the portable scheduler (kernel_m33.cpp) needs of the
// processor.
//
// Priorities (4 bits, 0 most urgent, kept in the top nibble of the 8-bit fields): PendSV and the
// tick run at 15; the kernel masks 5 to 15 with BASEPRI = 5 << 4, so an interrupt of priority 0 to
// 4 is never held back by the kernel and must never call it. The context switch runs in PendSV;
// the first task is started by SVC. Tasks run in thread mode on the process stack; handlers and
// the reset path use the main stack. Floating-point context is stacked lazily by the processor:
// a task's 16 upper FP registers are saved only when its frame holds FP state.
#pragma once

#include <stdint.h>

struct KernTaskControl;

#ifdef __cplusplus
extern "C" {
#endif

#define KERN_PORT_PRIORITY_BITS 4u
#define KERN_PORT_MASK_PRIORITY 5u // BASEPRI: priorities 5-15 are masked by the kernel
#define KERN_PORT_LOWEST_PRIORITY 15u

extern struct KernTaskControl* volatile kern_port_current;
// Core clock the busy waits count at (the image may change it before the scheduler starts).
extern uint32_t kern_port_cpu_hz;
// Words of a new task's first frame: r4-r11 and EXC_RETURN, then the exception frame.
#define KERN_PORT_INITIAL_FRAME_WORDS 17u
static const uint32_t kern_port_initial_frame_words = KERN_PORT_INITIAL_FRAME_WORDS;

// Builds the frame that starts `entry(arg)` on exception return.
void kern_port_init_frame(uint32_t* sp, uint32_t entry, uint32_t arg);
// Programs PendSV and the tick, starts the tick interrupt and enters kern_port_current.
void kern_port_start_first_task(void) __attribute__((noreturn));
// The scheduler's choice, made in PendSV with the kernel's interrupts masked.
void kern_port_select(void);
void kern_port_idle(void* arg);
void kern_port_timer_task(void* arg);
// Provided by the image: what ending the system means there (semihosting exit, a halt).
void kern_port_exit(int code) __attribute__((noreturn));

static inline uint32_t kern_port_raise_basepri(void) {
    uint32_t previous, mask = KERN_PORT_MASK_PRIORITY << (8u - KERN_PORT_PRIORITY_BITS);
    __asm volatile("mrs %0, basepri\n msr basepri_max, %1\n isb" : "=&r"(previous) : "r"(mask) : "memory");
    return previous;
}

static inline void kern_port_set_basepri(uint32_t value) {
    __asm volatile("msr basepri, %0\n isb" : : "r"(value) : "memory");
}

static inline void kern_port_pend_switch(void) {
    *(volatile uint32_t*)0xE000ED04u = 1u << 28; // ICSR.PENDSVSET
    __asm volatile("dsb\n isb" : : : "memory");
}

static inline void kern_port_disable_irq(void) { __asm volatile("cpsid i" : : : "memory"); }
static inline void kern_port_enable_irq(void) { __asm volatile("cpsie i" : : : "memory"); }

static inline int kern_port_masked(void) {
    uint32_t primask, basepri;
    __asm volatile("mrs %0, primask\n mrs %1, basepri" : "=r"(primask), "=r"(basepri));
    return (primask & 1u) || basepri != 0;
}

static inline uint32_t kern_port_ipsr(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & 0x1FFu;
}

static inline void kern_port_wfi(void) { __asm volatile("dsb\n wfi" : : : "memory"); }

static inline uint32_t kern_port_cycle_counter(void) { return *(volatile uint32_t*)0xE0001004u; }

#ifdef __cplusplus
}
#endif
