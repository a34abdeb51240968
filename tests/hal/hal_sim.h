// Helpers for hal scenarios on the simulated kernel: boot the hardware layer like the boot
// sequence does and run a body on the "Init" thread, with the console captured.
#pragma once

#include <board/board_serial.h>
#include <chip/chip_cortex_sim.h>
#include <chip/chip_usart_sim.h>
#include <core/core.h>
#include <core/thread.h>
#include <hal/velk_hal.h>
#include <kernel/kernel_sim.h>
#include <tests/support/sim_harness.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Console bytes (sampled at 230400 baud) go to the harness output.
// The lines of a console text, without their line ends.
inline std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for(std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

inline void hal_sim_capture_console() {
    chip_usart_set_tx_sink(
        ChipUsart6,
        [](void*, uint8_t byte, uint32_t baud) {
            ChipUartFrame frame = chip_uart_frame_decode(byte, baud, 230400);
            sim_harness_write(&frame.byte, 1);
        },
        nullptr);
}

// velk_init, velk_hal_init_early, `before_run` before the kernel starts, then `body` on an
// "Init" thread at priority 4 (after velk_hal_init when `late_init`). The scenario ends with kern_exit(0) when the body returns.
inline void hal_sim_boot(std::function<void()> body, bool late_init = true,
                         std::function<void()> before_run = nullptr) {
    static std::function<void()> s_body;
    static bool s_late;
    s_body = std::move(body);
    s_late = late_init;
    velk_hal_install_core_hooks();
    velk_init();
    velk_hal_init_early();
    VelkThread* init = velk_thread_alloc_ex(
        "Init", 4096,
        [](void*) -> int32_t {
            if(s_late) velk_hal_init();
            s_body();
            kern_exit(0);
        },
        nullptr);
    velk_thread_set_priority(init, VelkThreadPriorityInit);
    velk_thread_start(init);
    if(before_run) before_run();
    velk_run();
}
