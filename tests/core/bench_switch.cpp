// Benchmark (not part of ctest): task switches per wall second with two threads ping-ponging
// through message queues, and the virtual-to-wall time ratio of a system that is busy with it.
//   build-*/tests/core_bench_switch [round trips]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <core/core.h>
#include <kernel/kernel_sim.h>

#include "tests/core/hal_stub.h"

namespace {

VelkMessageQueue* ping;
VelkMessageQueue* pong;
long round_trips = 200000;
std::chrono::steady_clock::time_point wall_start;
uint64_t virtual_start;

int32_t ponger(void*) {
    for(;;) {
        uint32_t v;
        velk_message_queue_get(ping, &v, VelkWaitForever);
        velk_message_queue_put(pong, &v, VelkWaitForever);
    }
}

int32_t pinger(void*) {
    // Each round trip costs two switches; a busy wait of 1 us per trip lets virtual time run.
    wall_start = std::chrono::steady_clock::now();
    virtual_start = kern_time_ns();
    for(uint32_t i = 0; i < uint32_t(round_trips); i++) {
        velk_message_queue_put(ping, &i, VelkWaitForever);
        uint32_t v;
        velk_message_queue_get(pong, &v, VelkWaitForever);
        kern_busy_wait_ns(1000);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double virt = double(kern_time_ns() - virtual_start) / 1e9;
    std::printf("task switches: %ld in %.3f s wall = %.0f switches/s\n", round_trips * 2, wall, round_trips * 2 / wall);
    std::printf("virtual time: %.3f s in %.3f s wall = ratio %.2f\n", virt, wall, virt / wall);
    kern_exit(0);
}

} // namespace

int main(int argc, char** argv) {
    if(argc > 1) round_trips = std::atol(argv[1]);
    velk_hal_install_core_hooks();
    velk_init();
    ping = velk_message_queue_alloc(1, sizeof(uint32_t));
    pong = velk_message_queue_alloc(1, sizeof(uint32_t));
    velk_thread_start(velk_thread_alloc_ex("Ponger", 1024, ponger, nullptr));
    velk_thread_start(velk_thread_alloc_ex("Pinger", 1024, pinger, nullptr));
    velk_run();
    return 1;
}
