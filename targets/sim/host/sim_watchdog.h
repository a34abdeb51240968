// The progress watchdog of morvane-sim: a run in which the device writes no line on its debug
// console for longer than any legitimate silence of the update is a hang, even while timers and
// interrupts keep the kernel busy (the kernel itself only sees a hang when nothing is left to run).
//
// Like the rest of the outcome detection it learns only from what a bench would see: each
// complete console line counts as progress (the update task logs every stage and progress change).
// The longest silence the update allows is the co-processor's install wait (3 s plus 30 s).
#pragma once

#include <cstdint>
#include <functional>

class SimWatchdog {
public:
    // Starts watching at the present virtual time; 0 seconds leaves the watchdog off. On expiry it
    // prints the report (the silence and every task with what it waits on) on stderr, then calls
    // `on_hang`, which ends the run.
    void start(double seconds, std::function<void()> on_hang);
    // A sign of progress at the present virtual time.
    void progress();
    bool expired() const { return expired_; }

private:
    static void check(void* context);
    void arm(uint64_t at_ns);

    uint64_t limit_ns_ = 0;
    uint64_t last_ns_ = 0;
    bool expired_ = false;
    std::function<void()> on_hang_;
};
