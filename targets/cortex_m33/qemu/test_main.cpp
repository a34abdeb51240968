// The emulated board's test image: the kernel and core runtime tests that need no simulator,
// run on one "Tests" task; each prints "ok NAME" or "FAIL NAME: what", and the run closes with
// "N passed, N failed" and exit code 0 only when nothing failed. With the argument "fault" it
// makes a deliberate bad access instead ("fault-isr": in an interrupt handler), with "overflow" a thread overruns its stack (both for
// the fault report), with "check" a thread fails a check (the crash report), and with "switch" two threads yield to each other (the switch's cost).
#include "board.h"
#include "m33_test.h"

#include <core/check.h>
#include <core/core.h>
#include <core/memmgr.h>
#include <core/thread.h>
#include <port/chip/chip_cortex.h>
#include <hal/velk_hal.h>
#include <hal/velk_hal_interrupt.h>
#include <hal/velk_hal_mpu.h>
#include <port/kernel.h>
#include "../kernel/kernel_port.h"

#include <stdio.h>
#include <string.h>

extern "C" void board_add_console(void);
extern "C" void m33_switch_probe(void);

namespace {

M33Test* g_tests;
int g_passed, g_failed;
bool g_current_failed;

// Recurses until its stack runs into the guard at the bottom (the limit is never reached).
volatile uint32_t g_depth_limit = 0xFFFFFFFFu;
__attribute__((noinline)) uint32_t deeper(uint32_t n) {
    volatile uint8_t frame[64];
    for(uint32_t i = 0; i < sizeof(frame); i++) frame[i] = uint8_t(n); // every byte: no gap to skip the guard
    if(n == g_depth_limit) return frame[0];
    return deeper(n + 1) + frame[0];
}

// A store to address 0x10 with known values in argument and callee-saved registers, the store at
// a symbol: the crash report must show these, the interrupted code's, not the fault handler's.
__attribute__((noinline)) void bad_store(void) {
    __asm volatile("mov r0, #0x10\n"
                   "movw r1, #0xdead\n"
                   "movw r4, #0x4444\n"
                   "movw r5, #0x5555\n"
                   "movw r6, #0x6666\n"
                   "movw r8, #0x8888\n"
                   ".global m33_fault_instruction\n"
                   "m33_fault_instruction:\n"
                   "str r1, [r0]\n"
                   :
                   :
                   : "r0", "r1", "r4", "r5", "r6", "r8", "memory");
}

void bad_store_isr(void* context) {
    (void)context;
    bad_store();
}

int32_t overflow_thread(void* context) {
    (void)context;
    return int32_t(deeper(0));
}

int32_t tests_thread(void* context) {
    (void)context;
    const bool fault_in_isr = strcmp(board_cmdline(), "fault-isr") == 0;
    if(strcmp(board_cmdline(), "fault") == 0 || fault_in_isr) {
        // The separate fault exceptions, as the hardware layer's interrupt set-up enables them,
        // and its protection of the first megabyte against null pointers.
        chip_scb_set_shcsr(chip_scb_get_shcsr() | CHIP_SCB_SHCSR_MEMFAULTENA |
                           CHIP_SCB_SHCSR_BUSFAULTENA | CHIP_SCB_SHCSR_USGFAULTENA);
        velk_hal_mpu_init_early();
        board_puts("bad access at 0x10\r\n");
        if(fault_in_isr) {
            velk_hal_interrupt_set_isr_ex(VelkHalInterruptIdUsart1, VelkHalInterruptPriorityNormal, bad_store_isr,
                                          nullptr);
            chip_nvic_set_pending(61);
        } else {
            bad_store();
        }
        board_puts("no fault\r\n");
        board_exit(1);
    }
    if(strcmp(board_cmdline(), "overflow") == 0) {
        chip_scb_set_shcsr(chip_scb_get_shcsr() | CHIP_SCB_SHCSR_MEMFAULTENA |
                           CHIP_SCB_SHCSR_BUSFAULTENA | CHIP_SCB_SHCSR_USGFAULTENA);
        velk_hal_mpu_init_early();
        VelkThread* t = velk_thread_alloc_ex("Deep", 1024, overflow_thread, nullptr);
        velk_thread_set_priority(t, VelkThreadPriorityHigh);
        velk_thread_start(t);
        board_puts("no fault\r\n");
        board_exit(1);
    }
    if(strcmp(board_cmdline(), "check") == 0) {
        volatile bool holds = false;
        velk_check(holds); // the crash report of a thread
        board_exit(1);
    }
    if(strcmp(board_cmdline(), "switch") == 0) {
        m33_switch_probe();
        board_exit(0);
    }
    // Registration runs in reverse order of the files' initialisers: restore the written order.
    M33Test* ordered = nullptr;
    while(g_tests) {
        M33Test* t = g_tests;
        g_tests = t->next;
        t->next = ordered;
        ordered = t;
    }
    for(M33Test* t = ordered; t; t = t->next) {
        g_current_failed = false;
        t->fn();
        if(g_current_failed) {
            g_failed++;
        } else {
            g_passed++;
            board_puts("ok ");
            board_puts(t->name);
            board_puts("\r\n");
        }
    }
    char line[64];
    snprintf(line, sizeof(line), "%d passed, %d failed\r\n", g_passed, g_failed);
    board_puts(line);
    // A run in which no test ran proves nothing: it fails too.
    board_exit(g_failed || !g_passed ? 1 : 0);
}

} // namespace

extern "C" {

void m33_test_register(M33Test* test) {
    test->next = g_tests;
    g_tests = test;
}

void m33_test_fail(const char* name, const char* file, int line, const char* what) {
    char text[200];
    snprintf(text, sizeof(text), "FAIL %s: %s:%d: %s\r\n", name, file, line, what);
    board_puts(text);
    g_current_failed = true;
}

int main(void) {
    kern_port_cpu_hz = 25000000u; // the board's processor clock: the tick stays 1 ms
    velk_hal_install_core_hooks();
    velk_init();
    board_add_console();
    VelkThread* tests = velk_thread_alloc_ex("Tests", 8192, tests_thread, nullptr);
    velk_thread_set_priority(tests, VelkThreadPriorityInit);
    velk_thread_start(tests);
    velk_run();
    board_puts("the scheduler returned\r\n");
    board_exit(2);
}

} // extern "C"
