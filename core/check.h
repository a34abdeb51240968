// Programming errors stop the system through the crash routine; they are never returned.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// The crash routine. A message of NULL, 1 or 2 stands for "Fatal Error", "velk_assert failed"
// and "velk_check failed". Never returns.
void __velk_crash_implementation(const char* message) __attribute__((noreturn));

// Decides what follows a crash report: true reboots, false halts for a debugger.
bool velk_crash_handler(bool debug);

// The message of the crash in progress, and the caller's r0-r11 and return address.
extern const char* volatile __velk_check_message;
extern uint32_t __velk_check_registers[13];

// On the processor, the registers of the code a fault interrupted, noted by the fault's entry in
// the same layout (r0-r11, then the faulting instruction's address in place of the return
// address), and the fault's exception number (0: none noted). A crash inside that fault's
// handler reports these instead of the handler's own.
extern uint32_t __velk_fault_registers[13];
extern volatile uint32_t __velk_fault_exception;

// velk_crash(NULL) crashes with "Fatal Error".
#define velk_crash(message) __velk_crash_implementation(message)
#define velk_check(condition)                                                   \
    do {                                                                        \
        if(!(condition)) __velk_crash_implementation((const char*)(uintptr_t)2); \
    } while(0)
#define velk_assert(condition)                                                  \
    do {                                                                        \
        if(!(condition)) __velk_crash_implementation((const char*)(uintptr_t)1); \
    } while(0)

#ifdef __cplusplus
}
#endif
