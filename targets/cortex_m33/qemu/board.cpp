// The mps2-an505 board: its first UART (the console), semihosting, SystemInit.
#include "board.h"

#include <core/log.h>
#include <port/kernel.h>

#include <string.h>

namespace {

// Reaches the emulated board in two ways: memory-mapped registers for the processor set-up and the
// UART, and a breakpoint trap that the emulator answers for the command line, the clock and the
// exit code. SystemInit has to run before output, since it turns the transmitter on. Log output
// joins the same UART once board_add_console has registered its handler.
volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uint32_t kUart0 = 0x40200000u;
constexpr uint32_t kUartData = kUart0 + 0x0u, kUartState = kUart0 + 0x4u, kUartCtrl = kUart0 + 0x8u;
constexpr uint32_t kUartBauddiv = kUart0 + 0x10u;

// The memory clobber makes the compiler write the parameter block out before the trap and read it
// again afterwards.
uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm("r0") = op;
    register const void* r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

constexpr uint32_t kSysGetCmdline = 0x15, kSysExitExtended = 0x20, kSysElapsed = 0x30;
constexpr uint32_t kApplicationExit = 0x20026;

char g_cmdline[128];
bool g_cmdline_read;

void console_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    board_uart_write(reinterpret_cast<const char*>(data), size);
}

} // namespace

extern "C" {

void SystemInit(void) {
    reg(0xE000ED88u) |= 0xFu << 20; // the floating-point unit: full access
    reg(0xE000ED08u) = 0x10000000u;
    reg(kUartBauddiv) = 16;
    reg(kUartCtrl) = 1; // transmitter on
    // The barriers make the new access rights and vector table hold for the instructions that
    // follow.
    __asm volatile("dsb\n isb" : : : "memory");
}

void board_uart_write(const char* data, size_t size) {
    for(size_t i = 0; i < size; i++) {
        // Polled, so output does not depend on interrupts being enabled.
        while(reg(kUartState) & 1u) {
        }
        reg(kUartData) = uint8_t(data[i]);
    }
}

void board_puts(const char* text) { board_uart_write(text, strlen(text)); }

void board_add_console(void) { velk_log_add_handler({console_handler, nullptr}); }

const char* board_cmdline(void) {
    if(!g_cmdline_read) {
        // The host is offered 127 of the 128 bytes: the last stays zero and ends the string for
        // strchr.
        struct {
            char* buffer;
            uint32_t size;
        } block = {g_cmdline, sizeof(g_cmdline) - 1};
        if(semihost(kSysGetCmdline, &block) != 0) g_cmdline[0] = 0;
        g_cmdline_read = true;
    }
    // QEMU gives the image's name first; the arguments follow.
    const char* space = strchr(g_cmdline, ' ');
    return space ? space + 1 : "";
}

void board_exit(int code) {
    uint32_t block[2] = {kApplicationExit, uint32_t(code)};
    for(;;) semihost(kSysExitExtended, block);
}

uint64_t board_clock_ns(void) {
    uint32_t ticks[2] = {0, 0};
    semihost(kSysElapsed, ticks);
    return uint64_t(ticks[1]) << 32 | ticks[0];
}

void kern_port_exit(int code) { board_exit(code); }

} // extern "C"
