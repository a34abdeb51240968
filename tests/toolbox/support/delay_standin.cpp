// The toolbox unit tests run without the kernel: velk_delay_ms only adds up what was asked for.
#include "tests/toolbox/support/log_capture.h"

#include <core/kernel.h>

namespace {
uint32_t delay_total_ms = 0;
}

extern "C" void velk_delay_ms(uint32_t milliseconds) {
    delay_total_ms += milliseconds;
}

uint32_t toolbox_test_delay_total_ms() {
    return delay_total_ms;
}

