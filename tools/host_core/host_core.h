// Host stand-in for the core heap, crash routine and logger, so that firmware code (parsers,
// decoders, the graphics engine) runs inside host programs and plain unit tests without the
// simulated kernel. Allocations are zero-filled like the core heap's; a crash prints its message
// to stderr and aborts (death tests match the message).
#pragma once

#include <string>

// Log lines printed since the last call, as "[L][tag] text\n" lines.
std::string host_core_log_take();
// Also echo log lines to stderr.
void host_core_log_echo(bool echo);
