// What the toolbox code under test logged and waited for (the log comes from the host core
// stand-in, tools/host_core).
#pragma once

#include <cstdint>
#include <string>

#include "tools/host_core/host_core.h"

// Milliseconds the code under test asked velk_delay_ms to wait, in total.
uint32_t toolbox_test_delay_total_ms();
