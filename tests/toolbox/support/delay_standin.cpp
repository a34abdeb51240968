// The toolbox unit tests run without the kernel: velk_delay_ms returns at once.
#include <core/kernel.h>

extern "C" void velk_delay_ms(uint32_t milliseconds) {
    (void)milliseconds;
}
