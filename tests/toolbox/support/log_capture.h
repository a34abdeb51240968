// Log lines the toolbox code printed since the last call, as "[L][tag] text\n" lines.
#pragma once

#include <cstdint>
#include <string>

std::string toolbox_test_log_take();

// Milliseconds the code under test asked velk_delay_ms to wait, in total.
uint32_t toolbox_test_delay_total_ms();
