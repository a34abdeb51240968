// The crash routine behind velk_check, velk_assert and velk_crash: it prints a report through the
// raw log output and then resets the device or halts it for a debugger. It neither allocates nor
// waits for a lock, so it works with an exhausted heap or a lock held forever.
#include <core/check.h>

#include <core/log.h>
#include <core/memmgr_heap.h>
#include <core/thread.h>
#include <core/hooks.h>
#include <port/kernel.h>

// The start of the loaded image, so that the return address in the report is an offset into the
// image: the same for every run of the same binary.
extern "C" const char __ehdr_start[] __attribute__((weak));

extern "C" {

const char* volatile __velk_check_message = NULL;
uint32_t __velk_check_registers[13] = {};

static const char velk_check_serial_logs[] = "Check serial logs";

bool velk_crash_handler(bool debug) {
    if(debug) return false;
    return !velk_core_hooks()->debug_mode();
}

static void velk_crash_print_name(bool isr) {
    if(isr) {
        uint32_t exception = kern_active_exception();
        velk_log_puts("[ISR ");
        const char* name = velk_core_hooks()->interrupt_name((uint8_t)exception);
        if(name)
            velk_log_puts(name);
        else
            velk_log_putu32(exception);
        velk_log_puts("] ");
        return;
    }
    const char* name = kern_task_current() ? kern_task_name(NULL) : NULL;
    velk_log_puts("[");
    velk_log_puts(name ? name : "main");
    velk_log_puts("] ");
}

static void velk_crash_report(const char* message) __attribute__((noreturn));

#if defined(__arm__)
// On the processor the caller's registers are read: the entry stores r0-r12 and the return
// address on the stack before any of them changes, and the report takes them from there; in a
// fault's handler it takes those of the code the fault interrupted, when the fault's entry noted
// them.
extern "C" void velk_crash_with_registers(const char* message, const uint32_t* saved)
    __attribute__((noreturn, used));
__attribute__((naked, noinline)) void __velk_crash_implementation(const char* message) {
    __asm volatile("cpsid i\n"
                   "push {r0-r12, lr}\n"
                   "mov r1, sp\n"
                   "b velk_crash_with_registers\n");
}

uint32_t __velk_fault_registers[13] = {};
volatile uint32_t __velk_fault_exception = 0;

void velk_crash_with_registers(const char* message, const uint32_t* saved) {
    if(__velk_fault_exception != 0 && __velk_fault_exception == kern_active_exception()) {
        for(int i = 0; i < 13; i++) __velk_check_registers[i] = __velk_fault_registers[i];
    } else {
        for(int i = 0; i < 12; i++) __velk_check_registers[i] = saved[i];
        __velk_check_registers[12] = saved[13] & ~1u;
    }
    velk_crash_report(message);
}
#else
__attribute__((noinline)) void __velk_crash_implementation(const char* message) {
    kern_disable_interrupts();
    // The caller's general registers cannot be read on this port: they are reported as zero, the
    // return address as its offset into the image.
    uintptr_t return_address = (uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0));
    uintptr_t image = (uintptr_t)__ehdr_start;
    for(int i = 0; i < 12; i++) __velk_check_registers[i] = 0;
    __velk_check_registers[12] = (uint32_t)(return_address - image);
    velk_crash_report(message);
}
#endif

static void velk_crash_report(const char* message) {
    __velk_check_message = message;
    bool isr = kern_active_exception() != 0;
    if(message == NULL)
        message = "Fatal Error";
    else if(message == (const char*)(uintptr_t)1)
        message = "velk_assert failed";
    else if(message == (const char*)(uintptr_t)2)
        message = "velk_check failed";
    __velk_check_message = message;

    velk_log_puts("\r\n\033[0;31m[CRASH]");
    velk_crash_print_name(isr);
    velk_log_puts(message);

    for(uint32_t i = 0; i < 12; i++) {
        velk_log_puts("\r\n\tr");
        velk_log_putu32(i);
        velk_log_puts(" : ");
        velk_log_puthex32(__velk_check_registers[i]);
    }
    velk_log_puts("\r\n\tlr : ");
    velk_log_puthex32(__velk_check_registers[12]);

    if(!isr) {
        velk_log_puts("\r\n\tstack watermark: ");
        velk_log_putu32((uint32_t)(kern_task_current() ? kern_task_stack_watermark(NULL) : 0));
    }

    velk_log_puts("\r\n\t     heap total: ");
    velk_log_putu32((uint32_t)xPortGetTotalHeapSize());
    velk_log_puts("\r\n\t      heap free: ");
    velk_log_putu32((uint32_t)xPortGetFreeHeapSize());
    velk_log_puts("\r\n\t heap watermark: ");
    velk_log_putu32((uint32_t)xPortGetMinimumEverFreeHeapSize());
    velk_log_puts("\r\n\n");

    const VelkCoreHooks* hooks = velk_core_hooks();
    bool debug = hooks->debugger_attached();
    if(velk_crash_handler(debug)) {
        uintptr_t text = (uintptr_t)message;
        uintptr_t flash_begin = hooks->flash_begin();
        uintptr_t flash_end = hooks->flash_end();
        uintptr_t fault = (text >= flash_begin && text < flash_end) ? text : (uintptr_t)velk_check_serial_logs;
        hooks->store_fault((uint32_t)fault);
        velk_log_puts("\r\nRebooting system.\r\n");
        velk_log_puts("\033[0m\r\n");
        hooks->reset();
    }

    velk_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    velk_log_puts("\033[0m\r\n");
    hooks->debug_enable();
    // Interrupts stay masked: nothing wakes the processor again.
    for(;;) kern_wait_for_interrupt();
}

} // extern "C"
