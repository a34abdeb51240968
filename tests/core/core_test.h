// Shared scaffolding of the core tests: a scenario body runs on a thread "Test" (priority 16) of a
// freshly initialised core with a reaper at priority 18; returning from the body ends the child
// with exit code 0.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <core/core.h>
#include <kernel/kernel_sim.h>

#include "tests/core/hal_stub.h"
#include "tests/support/sim_harness.h"

namespace core_test {

inline std::function<void()>& body() {
    static std::function<void()> fn;
    return fn;
}

inline void start_system(const std::function<void()>& scenario, bool capture_log) {
    velk_hal_install_core_hooks();
    velk_init();
    if(capture_log) hal_stub_capture_log();
    body() = scenario;
    VelkThread* reaper = velk_thread_alloc_ex("Reaper", 4096, [](void*) -> int32_t { velk_background(); }, nullptr);
    velk_thread_set_priority(reaper, VelkThreadPriorityHighest);
    velk_thread_start(reaper);
    VelkThread* test = velk_thread_alloc_ex("Test", 4096, [](void*) -> int32_t {
        body()();
        kern_exit(0);
    }, nullptr);
    velk_thread_start(test);
    velk_run();
}

// Runs `scenario` on the "Test" thread of a fresh system in a child process.
inline SimRunResult run(const std::function<void()>& scenario, bool capture_log = true) {
    return sim_run([&] { start_system(scenario, capture_log); }, 30);
}

// Text of a crash report up to (excluding) the register dump.
inline std::string crash_head(const std::string& name, const std::string& message) {
    return "\r\n\033[0;31m[CRASH][" + name + "] " + message + "\r\n\tr0 : 0";
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

} // namespace core_test

// The child ended through the stand-in hal's reset after a crash with `message`.
#define EXPECT_CRASH(result, name, message)                                                    \
    do {                                                                                       \
        EXPECT_EQ((result).exit_code, kHalStubResetExitCode) << (result).describe();           \
        EXPECT_TRUE(core_test::contains((result).output, core_test::crash_head(name, message))) \
            << (result).describe();                                                            \
    } while(0)
