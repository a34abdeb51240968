// The image's vector table, linked at the start of the image (0x20000000). The list of handlers is
// the hardware layer's (velk_hal_vector_table): it is copied in at reset, before anything can
// raise an exception. What is this target's own is set here: the main stack's top and the reset
// handler (linked in, for whatever starts the image), the kernel's SVC and PendSV, and the fault
// entry, which notes the registers of the code a fault interrupted and then runs the hardware
// layer's handler of that fault.
#include "vector_table.h"

#include <core/check.h>

#include <stddef.h>

extern "C" {

extern uint32_t __main_stack_top[];
extern const ChipVector velk_hal_vector_table[CHIP_EXCEPTIONS];
void Reset_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void m33_fault_entry(void);

__attribute__((section(".isr_vector"), used)) ChipVector m33_vector_table[CHIP_EXCEPTIONS] = {
    (ChipVector)__main_stack_top, // 0
    Reset_Handler, // 1
};

} // extern "C"

namespace {

struct OwnVector {
    uint8_t exception;
    ChipVector handler;
};

// The hardware layer's table leaves the kernel's entries empty; its fault handlers run behind the
// fault entry.
const OwnVector kOwnVectors[] = {
    {3, m33_fault_entry}, // HardFault
    {4, m33_fault_entry}, // MemManage
    {5, m33_fault_entry}, // BusFault
    {6, m33_fault_entry}, // UsageFault
    {11, SVC_Handler},
    {14, PendSV_Handler},
};

} // namespace

extern "C" {

static const OwnVector* own_vector(uint32_t exception) {
    for(const OwnVector& own : kOwnVectors) {
        if(own.exception == exception) return &own;
    }
    return NULL;
}

void m33_vector_table_fill(void) {
    for(uint32_t e = 2; e < CHIP_EXCEPTIONS; e++) {
        const OwnVector* own = own_vector(e);
        m33_vector_table[e] = own ? own->handler : velk_hal_vector_table[e];
    }
}

uint32_t m33_vector_table_differs(const ChipVector* table) {
    for(uint32_t e = 2; e < CHIP_EXCEPTIONS; e++) {
        const OwnVector* own = own_vector(e);
        // A handler in one of the kernel's entries would never run.
        if(own && own->handler != m33_fault_entry && table[e] != NULL) return e;
        if(table[e] != velk_hal_vector_table[e]) return e;
        if(m33_vector_table[e] != (own ? own->handler : table[e])) return e;
    }
    return 0;
}

// A fault's entry, with the processor's exception frame (r0-r3, r12, lr, pc, xpsr) on the stack
// that was in use (EXC_RETURN bit 2: the process stack). It notes r0-r3 and pc from the frame and
// r4-r11 as they are here, still the interrupted code's, then branches to the hardware layer's
// handler of the active exception as if that had been entered directly (lr and r4-r11 untouched).
// When the frame could not be stacked whole (a stacking error, e.g. a stack overrun into its
// guard), nothing is noted and the crash report shows the handler's registers.
__attribute__((naked)) void m33_fault_entry(void) {
    __asm volatile("ldr r2, =0xE000ED28\n"        // CFSR
                   "ldr r2, [r2]\n"
                   "movw r3, #0x3030\n"           // MSTKERR, MLSPERR, STKERR, LSPERR
                   "tst r2, r3\n"
                   "bne 1f\n"
                   "tst lr, #4\n"
                   "ite eq\n"
                   "mrseq r0, msp\n"
                   "mrsne r0, psp\n"
                   "ldr r1, =__velk_fault_registers\n"
                   "ldrd r2, r3, [r0, #0]\n"      // r0, r1
                   "strd r2, r3, [r1, #0]\n"
                   "ldrd r2, r3, [r0, #8]\n"      // r2, r3
                   "strd r2, r3, [r1, #8]\n"
                   "add r2, r1, #16\n"
                   "stm r2, {r4-r11}\n"
                   "ldr r2, [r0, #24]\n"          // pc: the faulting instruction
                   "str r2, [r1, #48]\n"
                   "mrs r2, ipsr\n"
                   "ldr r3, =__velk_fault_exception\n"
                   "str r2, [r3]\n"
                   "1:\n"
                   "mrs r2, ipsr\n"
                   "ldr r3, =velk_hal_vector_table\n"
                   "ldr r3, [r3, r2, lsl #2]\n"
                   "bx r3\n");
}

} // extern "C"
