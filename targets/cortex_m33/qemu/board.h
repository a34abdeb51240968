// The emulated board (QEMU's mps2-an505): its UART for the console and semihosting for the
// command line and the exit code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void board_uart_write(const char* data, size_t size);
void board_puts(const char* text);
// The command line QEMU was given with -append ("" when none).
const char* board_cmdline(void);
void board_exit(int code) __attribute__((noreturn));
// Instructions the emulated processor has run (with -icount, its virtual clock in ns).
uint64_t board_clock_ns(void);

#ifdef __cplusplus
}
#endif
