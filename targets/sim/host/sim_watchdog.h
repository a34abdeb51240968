// The progress watchdog of morvane-sim: a run in which the device shows no sign of progress for
// longer than any legitimate silence of the update is a hang, even while timers and interrupts
// keep the kernel busy (the kernel itself only sees a hang when nothing is left to run).
//
// Like the rest of the outcome detection it learns only from what a bench would see, never from
// firmware code. Signs of progress: a complete line on the debug console (the update task logs
// every stage change), a byte the device sends on the co-processor's port (an upload at the
// slowest fallback rate goes on for minutes without a console line), and SD card blocks moved or
// flash pages erased and written (a large resource archive unpacks for minutes without one).
// Console lines and co-processor bytes count at once; the card and flash counters are sampled
// every second of virtual time (by a watch event, which keeps no idle system alive), so their
// activity counts at most a second late.
#pragma once

#include <cstdint>
#include <functional>

struct SdCard;

class SimWatchdog {
public:
    // Starts watching at the present virtual time; 0 seconds leaves the watchdog off. `sd` may be
    // null. On expiry it prints the report (the silence and every task with what it waits on) on
    // stderr, then calls `on_hang`, which ends the run.
    void start(double seconds, const SdCard* sd, std::function<void()> on_hang);
    // A sign of progress at the present virtual time (the console watch calls it for every line).
    void progress();
    bool expired() const { return expired_; }

private:
    static void check(void* context);
    void arm(uint64_t at_ns);
    uint64_t device_activity() const;

    uint64_t limit_ns_ = 0;
    uint64_t last_ns_ = 0;
    uint64_t activity_ = 0;
    const SdCard* sd_ = nullptr;
    bool expired_ = false;
    std::function<void()> on_hang_;
};
