// The Cortex-M33 port: first frames, start of the scheduler, the tick's programming, idle.
#include "kernel_port.h"

#include <port/kernel.h>

namespace {

constexpr uint32_t kShpr3 = 0xE000ED20u; // priorities of PendSV (bits 16-23) and SysTick (24-31)
constexpr uint32_t kSystCsr = 0xE000E010u;
constexpr uint32_t kSystRvr = 0xE000E014u;
constexpr uint32_t kSystCvr = 0xE000E018u;
constexpr uint32_t kInitialXpsr = 1u << 24; // Thumb state
// Exception return to thread mode on the process stack, secure state, no FP context.
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;

volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

void task_returned() { kern_app_assert_failed(__FILE__, __LINE__); }

} // namespace

extern "C" {

uint32_t kern_port_cpu_hz = KERN_CPU_HZ;

void kern_port_init_frame(uint32_t* sp, uint32_t entry, uint32_t arg) {
    for(uint32_t i = 0; i < 8; i++) sp[i] = 0; // r4-r11
    sp[8] = kExcReturnThreadPsp;
    uint32_t* hw = sp + 9;
    hw[0] = arg; // r0
    for(uint32_t i = 1; i < 5; i++) hw[i] = 0; // r1-r3, r12
    hw[5] = reinterpret_cast<uint32_t>(&task_returned); // lr
    hw[6] = entry & ~1u; // pc
    hw[7] = kInitialXpsr;
}

void kern_port_start_first_task(void) {
    uint32_t lowest = KERN_PORT_LOWEST_PRIORITY << (8u - KERN_PORT_PRIORITY_BITS);
    reg(kShpr3) = (reg(kShpr3) & 0x0000FFFFu) | (lowest << 16) | (lowest << 24);
    // The tick: 1 ms of the core clock, with its interrupt. A counter the hardware layer already
    // runs for 1 ms at the clock of the moment keeps its reload; otherwise it is set up here.
    if(!(reg(kSystCsr) & 0x1u)) {
        reg(kSystRvr) = kern_port_cpu_hz / 1000u - 1u;
        reg(kSystCvr) = 0;
    }
    reg(kSystCsr) = 0x7u;
    __asm volatile("dsb\n isb\n svc 0" : : : "memory");
    for(;;) {
    }
}

void kern_port_idle(void* arg) {
    (void)arg;
    for(;;) kern_port_wfi();
}

} // extern "C"
