// The log capture of the harness: a log handler that copies every byte into the output.
#include "tests/support/sim_harness.h"

#include <core/log.h>

static void capture(const uint8_t* data, size_t size, void*) { sim_harness_write(data, size); }

void sim_harness_capture_log() { velk_log_add_handler(VelkLogHandler{capture, nullptr}); }
