#include "targets/sim/host/sim_watchdog.h"

#include <kernel/kernel.h>

#include <cmath>
#include <cstdio>

void SimWatchdog::start(double seconds, std::function<void()> on_hang) {
    if(!(seconds > 0)) return;
    limit_ns_ = uint64_t(std::llround(seconds * 1e9));
    on_hang_ = std::move(on_hang);
    last_ns_ = kern_time_ns();
    arm(last_ns_ + limit_ns_);
}

// Progress only moves the deadline forward; the one pending check finds out when it is due, so a
// console line costs no kernel event.
void SimWatchdog::progress() { last_ns_ = kern_time_ns(); }

// A watch event: a system with nothing else left to do is the kernel's own hang, reported at once.
void SimWatchdog::arm(uint64_t at_ns) { kern_event_schedule_watch(at_ns, check, this); }

void SimWatchdog::check(void* context) {
    auto* self = static_cast<SimWatchdog*>(context);
    uint64_t now = kern_time_ns();
    uint64_t deadline = self->last_ns_ + self->limit_ns_;
    if(now < deadline) {
        self->arm(deadline);
        return;
    }
    self->expired_ = true;
    std::fprintf(stderr,
                 "\nmorvane-sim: hang at %.6f s: no progress for %.3f s of virtual time (last console line at %.6f s)\n",
                 double(now) / 1e9, double(self->limit_ns_) / 1e9, double(self->last_ns_) / 1e9);
    kern_describe_tasks([](const char* text, void*) { std::fprintf(stderr, "  %s\n", text); }, nullptr);
    if(self->on_hang_) self->on_hang_();
}
