// Runs a simulated-firmware scenario in a forked child process, so that every test gets a fresh
// kernel, heap and set of globals. The child reports back through shared memory: the bytes it
// wrote with sim_harness_write() and the failures recorded by SIM_CHECK(); the parent makes the
// test's assertions on them and on the exit code.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct SimRunResult {
    int exit_code = -1;    // the child's exit status, or -1 when it died by a signal
    int signal = 0;        // the signal that ended the child, 0 when it exited
    std::string output;    // everything written with sim_harness_write
    std::vector<std::string> failures; // one line per failed SIM_CHECK
    std::string describe() const;      // a summary for assertion messages
};

// Runs `scenario` in a child. A scenario that returns ends the child with exit code 0; the kernel
// usually ends it earlier through kern_exit(code). A child still running after `wall_limit_s`
// seconds of wall time is killed (that is a hang of the test itself, reported as signal 9).
SimRunResult sim_run(const std::function<void()>& scenario, double wall_limit_s = 60);

// Child side.
void sim_harness_write(const void* data, size_t size);
void sim_harness_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sim_harness_fail(const char* file, int line, const char* what);
#define SIM_CHECK(cond) ((cond) ? (void)0 : sim_harness_fail(__FILE__, __LINE__, #cond))

// Registers a log handler that copies every log byte into the output (needs the core library).
void sim_harness_capture_log();
