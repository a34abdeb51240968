// Host stand-in for the core heap, crash routine and logger, and a 2 MiB flash geometry, so that
// the firmware's package parsers run inside host programs and tests.
#pragma once

#include <cstddef>
#include <string>

// Log lines printed since the last call, as "[L][tag] text\n" lines.
std::string pack_host_log_take();
// Also echo log lines to stderr.
void pack_host_log_echo(bool echo);
// The stand-in flash's size (2 MiB by default).
void pack_host_flash_set_size(size_t bytes);
