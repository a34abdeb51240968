// The reset path: the main stack, the vector table, SystemInit, the data and zeroed data, static
// initialisers, main.
#include "vector_table.h"

#include <stdint.h>

extern "C" {

extern uint32_t __main_stack_top[];
extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
void SystemInit(void);
int main(void);

__attribute__((naked, noreturn)) void Reset_Handler(void) {
    __asm volatile("ldr r0, =__main_stack_top\n msr msp, r0\n b m33_reset_continue");
}

__attribute__((noreturn, used)) void m33_reset_continue(void) {
    // The handlers first: from here on an exception has a handler to go to.
    m33_vector_table_fill();
    SystemInit();
    // In a RAM-resident image the load image of the data is its run address already.
    for(uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) *dst++ = *src++;
    for(uint32_t* dst = __bss_start; dst < __bss_end;) *dst++ = 0;
    for(void (**init)(void) = __init_array_start; init < __init_array_end; init++) (*init)();
    main();
    for(;;) {
    }
}

} // extern "C"
