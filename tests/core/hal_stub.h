// A stand-in for the hardware layer in the core's tests: the handful of hal functions the core
// calls, with knobs for the tests and fixed exit codes for reset and halt.
#pragma once

#include <cstdint>

#include <hal/velk_hal.h>
#include <hal/velk_hal_memory.h>

// Exit code of the child after velk_hal_power_reset(), and after a halt (kernel's halt code).
constexpr int kHalStubResetExitCode = 40;
constexpr int kHalStubHaltExitCode = 3;

struct HalStubState {
    bool debug_flag = false;        // the non-volatile debug flag
    bool debugger_attached = false;
    uint32_t fault_data = 0;
    int boot_mode = 0;
    VelkMemoryHeapTrackMode heap_track_mode = VelkMemoryHeapTrackModeNone;
    uint32_t* last_stack_protection = nullptr;
    int stack_protection_calls = 0;
    bool init_done = false;         // velk_hal_init ran (and registered the log capture)
    bool init_early_done = false;
};

extern HalStubState hal_stub;

// A log handler that copies every log byte into the harness output.
void hal_stub_capture_log();
